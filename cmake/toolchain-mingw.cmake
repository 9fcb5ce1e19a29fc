# What both mingw-w64 cross builds share; included by the toolchain files
# toolchain-mingw-i686.cmake and toolchain-mingw-x86_64.cmake, which set
# CMAKE_SYSTEM_PROCESSOR.
#
# Programs are linked so that they need only the DLLs every Windows system
# has: the compiler's own runtime (libgcc, libstdc++, winpthread) goes into
# the executable.
set(CMAKE_SYSTEM_NAME Windows)

# Debian's target triplet for each processor.
set(ZYN_MINGW_TRIPLET_i686 i686-w64-mingw32)
set(ZYN_MINGW_TRIPLET_x86_64 x86_64-w64-mingw32)
set(ZYN_MINGW_PREFIX ${ZYN_MINGW_TRIPLET_${CMAKE_SYSTEM_PROCESSOR}})
if(NOT ZYN_MINGW_PREFIX)
  message(FATAL_ERROR "no mingw-w64 toolchain for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CMAKE_C_COMPILER ${ZYN_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZYN_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZYN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${ZYN_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")
# The 32-bit build checks its 64-bit driver too, and i686's objdump reads
# only PE32 files.
set(ZYN_OBJDUMP_X86_64 ${ZYN_MINGW_TRIPLET_x86_64}-objdump CACHE FILEPATH "objdump for PE32+ files")

set(CMAKE_FIND_ROOT_PATH /usr/${ZYN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-mconsole -static -static-libgcc -static-libstdc++")
