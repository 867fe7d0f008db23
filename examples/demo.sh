#!/usr/bin/env bash
# The README's demo: make a sample carrier (a small, real 32-bit Windows
# console program), pack the sample files into it, show what it now holds,
# unpack it into a folder and compare.
#   examples/demo.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"

carrier="$work/sample.exe"
"$build/examples/mkcarrier" "$carrier"
echo "== sample carrier: $carrier ($(stat -c %s "$carrier") bytes, no overlay yet)"

echo "== ovlpack $carrier $here/sample/*"
"$build/ovlpack/ovlpack" "$carrier" "$here/sample/*"
echo "   carrier is now $(stat -c %s "$carrier") bytes"

echo "== ovlunpack -l $carrier (what the carrier holds)"
"$build/ovlunpack/ovlunpack" -l "$carrier"

echo "== ovlunpack $carrier $work/unpacked"
"$build/ovlunpack/ovlunpack" "$carrier" "$work/unpacked"
(cd "$work/unpacked" && find . -type f | sort | sed 's/^/   /')

if diff -r "$here/sample" "$work/unpacked" >/dev/null; then
  echo "== round trip: every file came back byte for byte"
else
  echo "== round trip: the unpacked tree differs from the sample" >&2
  diff -r "$here/sample" "$work/unpacked" >&2 || true
  exit 1
fi

if command -v wine >/dev/null 2>&1; then
  set +e
  WINEDEBUG=-all wine "$carrier" >/dev/null 2>&1
  status=$?
  set -e
  echo "== the packed carrier still runs under wine: exit code $status"
fi
