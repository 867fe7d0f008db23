# Shared part of the mingw-w64 toolchain files; OVL_MINGW_TRIPLE names the
# target. The -posix compiler variants are used: their C++ library has
# std::thread and std::mutex, which GoogleTest and the tests expect.
find_program(CMAKE_C_COMPILER NAMES ${OVL_MINGW_TRIPLE}-gcc-posix ${OVL_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${OVL_MINGW_TRIPLE}-g++-posix ${OVL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${OVL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (GoogleTest built for the target) may also come from
# CMAKE_PREFIX_PATH outside the root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# DOS date-times reach 2107: a 64-bit time_t on 32-bit targets too (the
# mingw-w64 default there is 32 bits, which ends in 2038).
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Built programs run under wine: test discovery, CTest and add_test commands.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run.sh)
# Test discovery happens when CTest runs, not while building, so that a
# build needs no wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
