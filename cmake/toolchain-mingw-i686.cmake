# Cross build for 32-bit Windows with the mingw-w64 i686 toolchain: the
# program, and the 32-bit stand-in driver for Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
