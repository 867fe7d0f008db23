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
[[ -n $root ]] || fail "before packing it reported no temporary directory"

(cd "$work" && "$ovlpack" app.exe config.ini 'sub/*.txt')
run 0
[[ $out == "$(printf 'answer=42\nname=selfread')" ]] || fail "after packing: $out"
[[ -n $root ]] || fail "after packing it reported no temporary directory"
temp=$(dirname "$root")
leftover=$(find "$temp" -maxdepth 1 -name 'ovl*.tmp' | wc -l)
run 0 'notes.txt'
[[ $out == "nested entry" ]] || fail "a second entry: $out"
run 3 'missing.txt'
[[ $out == "selfread: missing.txt is not embedded" ]] || fail "a missing entry: $out"
[[ $(find "$temp" -maxdepth 1 -name 'ovl*.tmp' | wc -l) == "$leftover" ]] || fail "runs left directories in $temp"
echo "selfread-test: ok (runs before and after packing, prints its embedded files, leaves no directory)"
