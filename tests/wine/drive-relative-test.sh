#!/usr/bin/env bash
# A drive-relative path ("Z:*.ini", "Z:sub\*.ini") means that drive's
# current directory, for the listing and the opening alike: ovlpack.exe
# listed the drive's root but opened the names in the current directory,
# so it stored nothing, or the current directory's bytes under the root's
# names. Under wine the Linux root is drive Z:, and the current directory
# of a program started in a Linux directory is that directory on Z:.
#   tests/wine/drive-relative-test.sh <Linux build dir> <Windows build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
win=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-drive.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "drive-relative-test: $*" >&2; exit 1; }

mkdir -p "$work/sub"
printf '[a]\n' >"$work/a.ini"
printf '[b]\n' >"$work/b.ini"
printf '[c]\n' >"$work/sub/c.ini"
printf 'not an ini\n' >"$work/x.txt"
"$host/examples/mkcarrier" "$work/app.exe"


# A program started just as the idle wine server ends fails to reach it
# ("wine client error:0: recvmsg: Connection reset by peer", seen under
# load); that run is made once more.
pack() {
  (cd "$work" && "$here/wine-run.sh" "$win/ovlpack/ovlpack.exe" app.exe "$1") >"$work/err" 2>&1 && return 0
  grep -q 'wine client error' "$work/err" || return 1
  (cd "$work" && "$here/wine-run.sh" "$win/ovlpack/ovlpack.exe" app.exe "$1") >"$work/err" 2>&1
}

for mask in 'Z:*.ini' 'Z:sub\*.ini'; do
  pack "$mask" || fail "ovlpack.exe app.exe $mask failed: $(cat "$work/err")"
  rm -rf "$work/out"
  "$host/ovlunpack/ovlunpack" "$work/app.exe" "$work/out"
  case $mask in
    'Z:*.ini') want=$'a.ini\nb.ini\nsub/c.ini' ;;
    *) want='c.ini' ;;
  esac
  got=$(cd "$work/out" && find . -type f | sed 's|^\./||' | sort)
  [[ $got == "$want" ]] || fail "$mask stored [$got], not [$want] (stderr: $(cat "$work/err"))"
  while IFS= read -r f; do
    src=$work/$f
    [[ $mask == 'Z:sub\*.ini' ]] && src=$work/sub/$f
    cmp -s "$src" "$work/out/$f" || fail "$mask: $f holds other bytes than the current directory's"
  done <<<"$got"
done
echo "drive-relative paths: listed and opened in the drive's current directory"
