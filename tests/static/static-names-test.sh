#!/usr/bin/env bash
# The fully static programs (the README's recipe) need nothing of the
# system for entry names: in a root holding nothing but the two programs,
# a carrier and the tree, they pack Czech, German and French names in code
# pages 1250 and 1252 and as UTF-8, list them and unpack them to the same
# names, and refuse a name the code page cannot hold.
#   tests/static/static-names-test.sh <Linux build dir> [<static build dir>]
# The static build dir is configured and built when it holds no programs.
# The root is entered with chroot, which needs root; without it the test
# skips, saying so.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
host=$(realpath "$1")
static=$(realpath -m "${2:-$host/../build-static}")
fail() { echo "static-names-test: $*" >&2; exit 1; }

if [[ $(id -u) != 0 ]] || ! command -v chroot >/dev/null; then
  echo "static-names-test: skipped (chroot into a scratch root needs root)"
  exit 0
fi
if [[ ! -x $static/ovlpack/ovlpack || ! -x $static/ovlunpack/ovlunpack ]]; then
  cmake -S "$src" -B "$static" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DOVL_BENCH=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
  cmake --build "$static" -j "${OVL_JOBS:-8}" --target ovlpack ovlunpack >/dev/null
fi
for p in ovlpack ovlunpack; do
  ! readelf -l "$static/$p/$p" | grep -q INTERP || fail "$static/$p/$p is not linked statically"
done

root=$(mktemp -d "${TMPDIR:-/tmp}/ovl-static.XXXXXX")
trap 'rm -rf "$root"' EXIT
cp "$static/ovlpack/ovlpack" "$static/ovlunpack/ovlunpack" "$root/"
"$host/examples/mkcarrier" "$root/base.exe"
tree=$root/tree
mkdir -p "$tree/čeština" "$tree/Deutsch" "$tree/français"
printf 'cz\n' >"$tree/čeština/žluťoučký kůň.txt"
printf 'cz2\n' >"$tree/čeština/příliš.ini"
printf 'de\n' >"$tree/Deutsch/Größe und Übung.txt"
printf 'fr\n' >"$tree/français/garçon au café €.txt"
printf 'ascii\n' >"$tree/plain.txt"
(cd "$tree" && find . -type f | sort) >"$root.names"
trap 'rm -rf "$root" "$root.names"' EXIT
# Nothing but the programs, the carrier and the tree: no C library, no
# gconv modules, no locale.
extra=$(cd "$root" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[[ $extra == "./base.exe ./ovlpack ./ovlunpack ./tree " ]] || fail "the root holds more: $extra"

inroot() { chroot "$root" /"$@"; }
for page in 1250 utf-8; do
  cp "$root/base.exe" "$root/c-$page.exe"
  inroot ovlpack --codepage "$page" "/c-$page.exe" 'tree/*' || fail "$page: the pack failed"
  inroot ovlunpack --codepage "$page" -l "/c-$page.exe" >"$root.list" || fail "$page: the listing failed"
  grep -q 'čeština\\příliš.ini$' "$root.list" || { cat "$root.list" >&2; fail "$page: the listing lacks the Czech name"; }
  inroot ovlunpack --codepage "$page" "/c-$page.exe" "/out-$page" || fail "$page: the unpack failed"
  diff "$root.names" <(cd "$root/out-$page" && find . -type f | sort) >&2 || fail "$page: other names than the tree's"
  diff -r "$tree" "$root/out-$page" >&2 || fail "$page: contents differ from the tree"
done
rm -f "$root.list"
# The default code page, 1252, holds the German and French names but not
# the Czech ones: the pack stops, naming the file and the way out.
cp "$root/base.exe" "$root/c-1252.exe"
if inroot ovlpack "/c-1252.exe" 'tree/*' 2>"$root/err"; then fail "1252 took the Czech names"; fi
grep -q 'cannot be written in code page 1252 (try another with --codepage)' "$root/err" || { cat "$root/err" >&2; fail "no hint"; }
cmp -s "$root/base.exe" "$root/c-1252.exe" || fail "the refused pack changed the carrier"
inroot ovlpack "/c-1252.exe" 'tree/Deutsch/*' 'tree/français/*' || fail "1252: the pack failed"
inroot ovlunpack "/c-1252.exe" /out-1252 || fail "1252: the unpack failed"
[[ -f "$root/out-1252/Größe und Übung.txt" && -f "$root/out-1252/garçon au café €.txt" ]] || fail "1252: names differ"
echo "static-names-test: ok (1250, 1252 and utf-8 names from a root holding only the static programs)"
