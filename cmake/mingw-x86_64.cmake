# Cross build for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win64 --toolchain cmake/mingw-x86_64.cmake
# Same as mingw-i686.cmake otherwise.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OVL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
