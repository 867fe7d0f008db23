#!/usr/bin/env bash
# A Windows program that reads its own overlay: selfread.exe runs under wine
# before packing (nothing embedded), is packed with the Linux ovlpack, runs
# again and prints the embedded files; its temporary directory is gone each
# time it ends.
#   tests/wine/selfread-test.sh <selfread.exe> <Linux ovlpack>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
selfread=$(realpath "$1")
ovlpack=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-selfread.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "selfread-test: $*" >&2; exit 1; }

cp "$selfread" "$work/app.exe"
printf 'answer=42\r\nname=selfread\r\n' >"$work/config.ini"
mkdir -p "$work/sub"
printf 'nested entry\n' >"$work/sub/notes.txt"

# run <expected exit code> <args...>: runs app.exe in $work; stdout without
# the CRs of the console, and the directory it extracted into, in $out and
# $root (unix form).
run() {
  local want=$1 code=0
  shift
  (cd "$work" && "$here/wine-run.sh" app.exe "$@" >"$work/out" 2>"$work/err") || code=$?
  [[ $code == "$want" ]] || fail "app.exe $* exited $code, not $want: $(cat "$work/err")"
  out=$(tr -d '\r' <"$work/out")
  root=$(sed -n 's/^selfread: extracted into //p' "$work/err" | tr -d '\r')
  if [[ -n $root ]]; then
    root=$("$here/wine-run.sh" winepath -u "$root" 2>/dev/null | tr -d '\r')
    [[ ! -e $root ]] || fail "app.exe $* left its temporary directory $root"
  fi
}

run 3
[[ $out == "selfread: config.ini is not embedded" ]] || fail "before packing: $out"
[[ -z $root ]] || fail "the index extracted something before packing"
run 3 -x config.ini
[[ $out == "selfread: config.ini is not embedded" ]] || fail "before packing, extracted: $out"
[[ -n $root ]] || fail "before packing the reader reported no temporary directory"

(cd "$work" && "$ovlpack" app.exe config.ini 'sub/*.txt')
run 0
[[ $out == "$(printf 'answer=42\nname=selfread')" ]] || fail "after packing: $out"
[[ -z $root ]] || fail "the index extracted something"
run 0 -s notes.txt
[[ $out == "nested entry" ]] || fail "a second entry, streamed: $out"
run 0 -l
[[ $(printf '%s\n' "$out" | awk '{print $NF}' | tr '\n' ' ') == "config.ini notes.txt " ]] || fail "the list: $out"
run 0 -x config.ini
[[ $out == "$(printf 'answer=42\nname=selfread')" ]] || fail "after packing, extracted: $out"
[[ -n $root ]] || fail "after packing the reader reported no temporary directory"
temp=$(dirname "$(dirname "$root")")  # root: <temp>/.ovlreader-<unique>/files/
leftover=$(find "$temp" -maxdepth 1 -name '.ovlreader-*' | wc -l)
run 0 -x 'notes.txt'
[[ $out == "nested entry" ]] || fail "a second entry, extracted: $out"
run 3 'missing.txt'
[[ $out == "selfread: missing.txt is not embedded" ]] || fail "a missing entry: $out"
run 3 -x 'missing.txt'
[[ $out == "selfread: missing.txt is not embedded" ]] || fail "a missing entry, extracted: $out"
[[ $(find "$temp" -maxdepth 1 -name '.ovlreader-*' | wc -l) == "$leftover" ]] || fail "runs left directories in $temp"
echo "selfread-test: ok (runs before and after packing, lists, reads and streams its embedded files, extracts them the old way and leaves no directory)"
