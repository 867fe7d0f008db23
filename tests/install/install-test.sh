#!/usr/bin/env bash
# Using the library from another project: `cmake --install` of a build into
# a fresh prefix, then tests/install (a consumer project that only knows
# find_package(ovl)) builds selfread against it, and the program reads a
# packed configuration file.
#   tests/install/install-test.sh <Linux build dir> [<Windows build dir> <toolchain file>]
# The Linux build must hold ovlpack and mkcarrier; with a Windows build the
# consumer is cross-built too and run under wine on its own overlay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install-test: $*" >&2; exit 1; }
printf 'colour=blue\n' >"$work/app.ini"

echo "== Linux: install, build the consumer, read a carrier's file"
cmake --install "$host" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$host/examples/mkcarrier" "$work/carrier.exe"
(cd "$work" && "$host/ovlpack/ovlpack" carrier.exe app.ini)
out=$("$work/consumer/selfread" app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer printed: $out"
out=$("$work/consumer/selfread" -s app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer streamed: $out"
out=$("$work/consumer/selfread" -x app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer extracted: $out"
out=$("$work/consumer/selfread" -l "$work/carrier.exe")
[[ $out == *" app.ini" ]] || fail "the Linux consumer listed: $out"

if (($# >= 3)); then
  win=$(realpath "$2")
  toolchain=$(realpath "$3")
  echo "== Windows: install, cross-build the consumer, it reads its own overlay under wine"
  cmake --install "$win" --prefix "$work/prefix-win" >/dev/null
  cmake -S "$here" -B "$work/consumer-win" -DCMAKE_BUILD_TYPE=Release --toolchain "$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/prefix-win" >/dev/null
  cmake --build "$work/consumer-win" >/dev/null
  cp "$work/consumer-win/selfread.exe" "$work/app.exe"
  (cd "$work" && "$host/ovlpack/ovlpack" app.exe app.ini)
  out=$(cd "$work" && "$here/../wine/wine-run.sh" app.exe app.ini 2>/dev/null | tr -d '\r')
  [[ $out == "colour=blue" ]] || fail "the Windows consumer printed: $out"
fi
echo "install-test: ok"
