#!/usr/bin/env bash
# The bash completion of tools/completion/ovl-completion.bash against the
# built programs: options from --help, option values skipped (also in
# clusters), the carrier as .exe/.dll files, then paths or directories.
#   tests/completion-test.sh <ovlpack> <ovlunpack>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pack=$(realpath "$1")
unpack=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir dir && touch app.exe LIB.DLL notes.txt
# shellcheck source=../tools/completion/ovl-completion.bash
source "$here/../tools/completion/ovl-completion.bash"
failed=0
# expect "<what>" "<replies, sorted, space-separated>" <words...>: the last word is completed.
expect() {
  local what=$1 want=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ovl_complete "$1"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  if [[ $got != "$want" ]]; then
    echo "completion-test: $what: got \"$got\", want \"$want\"" >&2
    failed=1
  fi
}
expect "long options from --help" "--json " "$unpack" --js
expect "every option of ovlunpack" "-- --codepage --help --json --version -1 -i -j -l -n -p -q -t -u -v -x " "$unpack" -
expect "no option value is guessed" "" "$unpack" -j ""
expect "a cluster's last letter takes the next word" "" "$unpack" -qj ""
expect "code pages for --codepage" "1250 1251 1252 1253 1254 1255 1256 1257 1258 " "$pack" --codepage 125
expect "the carrier: programs, DLLs and directories" "LIB.DLL app.exe dir " "$pack" -qj4 ""
expect "after --: the carrier" "LIB.DLL app.exe dir " "$pack" -- ""
expect "after -i PATTERN: the carrier" "LIB.DLL app.exe dir " "$unpack" -i '*.ini' ""
expect "ovlpack after the carrier: paths" "LIB.DLL app.exe dir notes.txt " "$pack" app.exe ""
expect "ovlunpack after the carrier: a directory" "dir " "$unpack" app.exe ""
expect "options after the carrier are not offered" "" "$unpack" app.exe --js
if ((failed)); then exit 1; fi
echo "completion-test: ok"
