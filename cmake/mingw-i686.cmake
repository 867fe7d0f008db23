# Cross build for 32-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win --toolchain cmake/mingw-i686.cmake
# The programs link statically (C and C++ runtime included), so they run on
# a bare Windows and under wine without any DLL beside them. Test programs
# run through wine (tests/wine/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(OVL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
