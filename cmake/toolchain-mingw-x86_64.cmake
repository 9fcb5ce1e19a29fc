# Cross build for 64-bit Windows with the mingw-w64 x86-64 toolchain: the
# 64-bit stand-in driver for Wine (the program itself is always 32-bit).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
