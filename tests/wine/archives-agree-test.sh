#!/usr/bin/env bash
# Archives agree across the two sides: one tree packed by the Linux ovlpack
# and by the Windows ovlpack.exe (under wine) into copies of one carrier
# gives the same entries (names, size words, dates, payload bytes), each in
# its side's directory order; and each side's ovlunpack extracts the other
# side's archive to the tree's contents and dates.
#   tests/wine/archives-agree-test.sh <Linux build dir> <Windows build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
win=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-agree.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "archives-agree-test: $*" >&2; exit 1; }
# Windows turns file times into local time with the zone's current offset,
# Linux with the offset at that date; in one fixed zone they agree.
export TZ=UTC

tree=$work/tree
mkdir -p "$tree/sub/deeper" "$tree/empty-dir"
printf 'alpha\n' >"$tree/a.txt"
printf 'Beta\n' >"$tree/B.txt"
printf '[s]\nk=v\n' >"$tree/b.ini"
: >"$tree/zero.txt"
seq 1 40000 >"$tree/sub/numbers.txt"              # large and compressible: Fast
head -c 5000 /dev/urandom >"$tree/sub/noise.bin"   # does not shrink: stored
printf 'deep\n' >"$tree/sub/deeper/d.txt"
i=0
while IFS= read -r f; do
  touch -d "2021-06-15 12:34:$(printf '%02d' $((i * 2 % 60)))" "$f"
  i=$((i + 1))
done < <(find "$tree" -type f | sort)

"$host/examples/mkcarrier" "$work/base.exe"
cp "$work/base.exe" "$work/lin.exe"
cp "$work/base.exe" "$work/win.exe"
(cd "$work" && "$host/ovlpack/ovlpack" lin.exe 'tree/*')
(cd "$work" && "$here/wine-run.sh" "$win/ovlpack/ovlpack.exe" win.exe 'tree\*')
leftover=$(find "$work" -mindepth 1 -maxdepth 1 -name '.*')
[[ -z $leftover ]] || fail "packing left its work directory: $leftover"

# The entries of the archive behind the carrier's original bytes:
# name, size word, date and a digest of the payload, in archive order.
entries() {
  python3 - "$1" "$(stat -c %s "$work/base.exe")" <<'PY'
import hashlib, struct, sys
data = open(sys.argv[1], 'rb').read()
at = int(sys.argv[2])
while at < len(data) and data[at] != 0:
    n = data[at]
    name = data[at + 1:at + 1 + n].decode('latin-1')
    size, date = struct.unpack_from('<Ii', data, at + 1 + n)
    at += 1 + n + 8
    length = size & 0x7FFFFFFF
    print(f'{name}\t{size:08x}\t{date:08x}\t{hashlib.sha256(data[at:at + length]).hexdigest()}')
    at += length
PY
}
entries "$work/lin.exe" >"$work/lin.list"
entries "$work/win.exe" >"$work/win.list"
[[ $(wc -l <"$work/lin.list") == 7 ]] || fail "the Linux archive holds $(wc -l <"$work/lin.list") entries, not 7"
echo "Linux order:   $(cut -f1 "$work/lin.list" | tr '\n' ' ')"
echo "Windows order: $(cut -f1 "$work/win.list" | tr '\n' ' ')"
diff <(sort "$work/lin.list") <(sort "$work/win.list") >&2 || fail "the two archives hold different entries"
grep -q "^sub.numbers.txt	8" "$work/lin.list" || fail "the large file was not stored compressed"
grep -q "^sub.noise.bin	0" "$work/lin.list" || fail "the random file was not stored raw"

# Each side unpacks the other side's archive.
"$host/ovlunpack/ovlunpack" "$work/win.exe" "$work/from-win"
(cd "$work" && "$here/wine-run.sh" "$win/ovlunpack/ovlunpack.exe" lin.exe 'from-lin')
for out in from-win from-lin; do
  # (an empty directory has no entry, so it does not come back)
  diff -r -x empty-dir "$tree" "$work/$out" >&2 || fail "$out: contents differ from the tree"
  while IFS= read -r f; do
    rel=${f#"$tree"/}
    [[ $(stat -c %Y "$f") == $(stat -c %Y "$work/$out/$rel") ]] || fail "$out/$rel: date differs"
  done < <(find "$tree" -type f)
done

# ovlunpack -p writes the same bytes on both sides: binary on Windows too
# (no "\r" put before the "\n" bytes of noise.bin and numbers.txt).
"$host/ovlunpack/ovlunpack" -p "$work/lin.exe" >"$work/lin.bytes"
(cd "$work" && "$here/wine-run.sh" "$win/ovlunpack/ovlunpack.exe" -p lin.exe) >"$work/win.bytes"
cmp -s "$work/lin.bytes" "$work/win.bytes" || fail "ovlunpack -p wrote other bytes on Windows"
[[ $(stat -c %s "$work/lin.bytes") == $(find "$tree" -type f -exec cat {} + | wc -c) ]] ||
  fail "ovlunpack -p did not write every entry's bytes"
echo "archives-agree-test: ok (same entries both sides; each side unpacks the other's archive; -p alike)"
