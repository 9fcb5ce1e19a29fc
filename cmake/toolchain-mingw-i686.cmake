# Cross build for 32-bit Windows with the mingw-w64 i686 toolchain.
#
# Programs are linked so that they need only the DLLs every Windows system
# has: the compiler's own runtime (libgcc, libstdc++, winpthread) goes into
# the executable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZYN_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZYN_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZYN_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZYN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${ZYN_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${ZYN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-mconsole -static -static-libgcc -static-libstdc++")
