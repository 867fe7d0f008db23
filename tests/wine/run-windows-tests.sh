#!/usr/bin/env bash
# Cross-builds the library, the programs and the tests for Windows with
# mingw-w64 and runs them under wine, with a fresh wine prefix:
#   1. the GoogleTest suite (CTest, each program through wine),
#   2. the clean-up of registered paths on Ctrl-C (tests/wine/interrupt-test.sh),
#   3. selfread reading its own overlay (tests/wine/selfread-test.sh),
#   4. Linux and Windows archives agreeing (tests/wine/archives-agree-test.sh),
#      and their entry names in code page 1250 (tests/wine/codepage-test.sh),
#      drive-relative paths (tests/wine/drive-relative-test.sh),
#   5. an application built against the installed package (tests/install).
#
#   tests/wine/run-windows-tests.sh [--arch i686|x86_64] [--build DIR] [--host-build DIR]
#
# Needs: cmake, g++, mingw-w64, wine (wine32 for i686), googletest sources
# in /usr/src/googletest (Debian's googletest package), python3. The Linux
# programs (ovlpack, ovlunpack, mkcarrier) come from --host-build, which is
# configured and built here when it has none.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=i686
build=""
host=""
while (($#)); do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --host-build) host=$2; shift 2 ;;
    *) echo "usage: $0 [--arch i686|x86_64] [--build DIR] [--host-build DIR]" >&2; exit 2 ;;
  esac
done
toolchain=$root/cmake/mingw-$arch.cmake
[[ -f $toolchain ]] || { echo "no toolchain file $toolchain" >&2; exit 2; }
[[ $arch == i686 ]] && build=${build:-$root/build-win} || build=${build:-$root/build-win-$arch}
host=${host:-$root/build-win-host}
# Relative directories would be taken relative to other places by cmake.
build=$(realpath -m "$build")
host=$(realpath -m "$host")
jobs=$(nproc)

# A wine prefix of this run only; its wine server goes with it.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ovl-wine.XXXXXX")
export WINEPREFIX
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
start=$SECONDS
"$root/tests/wine/wine-run.sh" wineboot --init >/dev/null 2>&1
wineserver -w
echo "== wine prefix ready ($((SECONDS - start)) s)"

echo "== GoogleTest for $arch-w64-mingw32"
gtest=$build/_gtest-prefix
if [[ ! -f $gtest/lib/cmake/GTest/GTestConfig.cmake ]]; then
  cmake -S /usr/src/googletest -B "$build/_gtest" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$build/_gtest" -j "$jobs" >/dev/null
  cmake --install "$build/_gtest" >/dev/null
fi

echo "== cross build ($build)"
cmake -S "$root" -B "$build" --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release -DOVL_WERROR=ON \
  -DOVL_BENCH=OFF -DBUILD_TESTING=ON -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
cmake --build "$build" -j "$jobs"

# Cases that cannot run as written on Windows, each with its reason. Whole
# POSIX-only programs are not built for Windows at all (tests/CMakeLists.txt).
skipped=(
  # std::filesystem::create_symlink is not implemented by mingw's library
  # (and wine has no symbolic links of its own).
  OSFileSystemTest.RemoveFileTakesALinkNotItsTarget
  TreeTest.DeleteRemovesLinksNotWhatTheyPointTo
  TreeTest.ALinkGivenAsTheTreeIsNotWalked
  TreeTest.CopyTreeAndLinks
  TreeTest.CopyTreeDoesNotWriteThroughALinkInTheTarget
  TreeTest.CopyTreeStopsAtTheFirstFailure
  Writer.StoresTheFilesDateAndTakesHiddenReadOnlyAndLinkedFilesAndDirectories
  PackCarrierTest.ALinkedCarrierStaysALink
  # POSIX permission bits of temporary names (owner-only modes).
  OSFileSystemTest.TempNames
  # "/" as the root: on Windows "\" expands below the current drive's directory.
  OSFileSystemTest.ExpandNameTakesTheListedName
  # Names built with "/" handed to the file system layer, whose Windows
  # form splits at "\" only (path arguments of the tools take both).
  TreeTest.ForcePathOnDisk
  TreeTest.CopyTreeOfEmptyAndMissingSources
  # A path of more than MAX_PATH characters cannot even be created there.
  Writer.RefusesWhatTheFormatCannotHoldAndKeepsTheEntriesBefore
  # The message names the file as the walk reached it ("src\b.bin").
  Writer.AnEntryThatWouldTakeTheCarrierTo2GiBIsRefused
  # Symbolic links (see above) and POSIX permission bits.
  Writer.SourceThatCannotBeReadStopsBeforeItsEntry
  PackCarrierTest.ReplacesTheArchiveKeepingImageAndPermissions
  PackCarrierTest.AFailedRunLeavesTheCarrierAsItWasAndNothingBeside
)
exclude="^($(IFS='|'; echo "${skipped[*]}"))\$"

echo "== test suite under wine (${#skipped[@]} cases skipped, see $0)"
start=$SECONDS
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -E "$exclude"
echo "   ($((SECONDS - start)) s)"

echo "== Linux programs ($host)"
if [[ ! -x $host/ovlpack/ovlpack || ! -x $host/ovlunpack/ovlunpack || ! -x $host/examples/mkcarrier ]]; then
  cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOVL_BENCH=OFF >/dev/null
fi
cmake --build "$host" -j "$jobs" >/dev/null

echo "== clean-up on Ctrl-C"
"$root/tests/wine/interrupt-test.sh" "$build/tests/win32_interrupt_probe.exe"
echo "== selfread"
"$root/tests/wine/selfread-test.sh" "$build/examples/selfread.exe" "$host/ovlpack/ovlpack"
echo "== archives agree across the two sides"
"$root/tests/wine/archives-agree-test.sh" "$host" "$build"
echo "== entry names in a code page agree across the two sides"
"$root/tests/wine/codepage-test.sh" "$host" "$build"
echo "== drive-relative paths"
"$root/tests/wine/drive-relative-test.sh" "$host" "$build"
echo "== the installed package"
"$root/tests/install/install-test.sh" "$host" "$build" "$toolchain"
echo "== Windows tests passed"
