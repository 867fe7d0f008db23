#!/usr/bin/env bash
# Entry names in a Windows code page agree across the two sides: a tree
# with Czech, German and French names packed by the Linux ovlpack with
# --codepage 1250 unpacks with the Windows ovlunpack.exe (under wine, whose
# ANSI code page is 1250 in a Czech locale) to the same names, and a tree
# packed by ovlpack.exe unpacks with the Linux ovlunpack --codepage 1250 to
# the same names; both archives store the same bytes for each name. Then
# --codepage on the Windows side, in a system code page that is not the
# archive's: converted names, passed-over names with a hint, refusals.
#   tests/wine/codepage-test.sh <Linux build dir> <Windows build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
win=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-codepage.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "codepage-test: $*" >&2; exit 1; }
# Wine takes its ANSI code page (1250) from a Czech locale, and the C
# library must know that locale for wine to read UTF-8 file names in it:
# made here when the system has none.
if ! locale -a 2>/dev/null | grep -qix 'cs_CZ.utf-\?8'; then
  command -v localedef >/dev/null && [[ -f /usr/share/i18n/locales/cs_CZ ]] ||
    { echo "codepage-test: skipped (no cs_CZ.UTF-8 locale, and no localedef with its source to make one)"; exit 0; }
  mkdir -p "$work/locale"
  localedef -i cs_CZ -f UTF-8 "$work/locale/cs_CZ.UTF-8" >/dev/null 2>&1 || true
  [[ -d $work/locale/cs_CZ.UTF-8 ]] || fail "localedef made no cs_CZ.UTF-8 locale"
  export LOCPATH=$work/locale
fi
wine1250() { LC_ALL=cs_CZ.UTF-8 "$here/wine-run.sh" "$@" 2>/dev/null; }

tree=$work/tree
mkdir -p "$tree/čeština" "$tree/Deutsch" "$tree/français"
printf 'cz\n' >"$tree/čeština/žluťoučký kůň.txt"
printf 'cz2\n' >"$tree/čeština/příliš.ini"
printf 'de\n' >"$tree/Deutsch/Größe und Übung.txt"
printf 'fr\n' >"$tree/français/garçon au café.txt"
printf 'fr2\n' >"$tree/français/hôtel.txt"
printf 'ascii\n' >"$tree/plain.txt"
(cd "$tree" && find . -type f | sort) >"$work/names"

"$host/examples/mkcarrier" "$work/base.exe"
cp "$work/base.exe" "$work/lin.exe"
cp "$work/base.exe" "$work/win.exe"
(cd "$work" && "$host/ovlpack/ovlpack" --codepage 1250 lin.exe 'tree/*')
(cd "$work" && wine1250 "$win/ovlpack/ovlpack.exe" win.exe 'tree\*')

# The stored names, as hex, sorted: the same bytes from both sides, and
# the Czech one as code page 1250 writes it.
stored() {
  python3 - "$1" "$(stat -c %s "$work/base.exe")" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = int(sys.argv[2])
names = []
while at < len(data) and data[at] != 0:
    n = data[at]
    names.append(data[at + 1:at + 1 + n].hex())
    size, = struct.unpack_from('<I', data, at + 1 + n)
    at += 1 + n + 8 + (size & 0x7FFFFFFF)
print('\n'.join(sorted(names)))
PY
}
stored "$work/lin.exe" >"$work/lin.stored"
stored "$work/win.exe" >"$work/win.stored"
diff "$work/lin.stored" "$work/win.stored" >&2 || fail "the two sides store different name bytes"
want=$(printf '%s' 'čeština\příliš.ini' | iconv -f UTF-8 -t CP1250 | od -An -tx1 | tr -d ' \n')
grep -qx "$want" "$work/lin.stored" || fail "čeština\\příliš.ini is not stored in code page 1250"

(cd "$work" && wine1250 "$win/ovlunpack/ovlunpack.exe" lin.exe from-lin)
"$host/ovlunpack/ovlunpack" --codepage 1250 "$work/win.exe" "$work/from-win"
for out in from-lin from-win; do
  [[ -d $work/$out ]] || fail "$out: nothing unpacked"
  diff "$work/names" <(cd "$work/$out" && find . -type f | sort) >&2 || fail "$out: other names than the tree's"
  diff -r "$tree" "$work/$out" >&2 || fail "$out: contents differ from the tree"
done

# --codepage on Windows converts between that code page and the system's
# ANSI one through the wide-character API. In the Czech locale 1250 is the
# ANSI code page itself; in the C locale wine's is 1252, which holds the
# German and French names but not the Czech ones: those entries are passed
# over with a hint and the run fails, and the rest arrive.
(cd "$work" && wine1250 "$win/ovlunpack/ovlunpack.exe" --codepage 1250 lin.exe from-lin-1250)
diff "$work/names" <(cd "$work/from-lin-1250" && find . -type f | sort) >&2 || fail "--codepage 1250: other names"
westwine() { LC_ALL=C.UTF-8 "$here/wine-run.sh" "$@" 2>"$work/err"; }
code=0
(cd "$work" && westwine "$win/ovlunpack/ovlunpack.exe" --codepage 1250 lin.exe from-west) || code=$?
((code == 1)) || fail "code page 1250 into 1252 names: exit $code, not 1"
grep -q 'passed over: its name cannot be converted .*(try the one it was written in with --codepage)' "$work/err" ||
  { cat "$work/err" >&2; fail "no hint for the Czech names"; }
grep -v 'čeština' "$work/names" >"$work/west.names"
diff "$work/west.names" <(cd "$work/from-west" && find . -type f | sort) >&2 || fail "code page 1250 into 1252 names: other names"
# And back: the German and French names packed there in 1250 are the bytes
# the Linux side stores, and unpack there; in 1251 "€" is another byte.
mkdir -p "$work/west/tree"
cp -r "$tree/Deutsch" "$tree/français" "$tree/plain.txt" "$work/west/tree/"
cp "$work/base.exe" "$work/west.exe"
(cd "$work/west" && westwine "$win/ovlpack/ovlpack.exe" --codepage 1250 ../west.exe 'tree\*')
stored "$work/west.exe" >"$work/west.stored"
grep -v -f <(printf '%s' 'čeština' | iconv -f UTF-8 -t CP1250 | od -An -tx1 | tr -d ' \n') "$work/lin.stored" |
  diff - "$work/west.stored" >&2 || fail "packed in 1250 under 1252: other name bytes than the Linux side's"
"$host/ovlunpack/ovlunpack" --codepage 1250 "$work/west.exe" "$work/from-west-pack"
diff "$work/west.names" <(cd "$work/from-west-pack" && find . -type f | sort) >&2 || fail "packed in 1250 under 1252: other names"
mkdir -p "$work/euro/e"
printf 'e\n' >"$work/euro/e/prix €.txt"
cp "$work/base.exe" "$work/euro.exe"
(cd "$work/euro" && westwine "$win/ovlpack/ovlpack.exe" --codepage 1251 ../euro.exe 'e\*')
[[ $(stored "$work/euro.exe") == "$(printf 'prix \x88.txt' | od -An -tx1 | tr -d ' \n')" ]] ||
  fail "€ packed in 1251 is not 0x88"
(cd "$work" && westwine "$win/ovlunpack/ovlunpack.exe" --codepage 1251 euro.exe from-euro)
[[ -f "$work/from-euro/prix €.txt" ]] || fail "€ stored in 1251 did not come back"
# A name the code page cannot hold stops the pack with the same hint, and
# a code page without a table is a mistake on the command line.
cp "$work/base.exe" "$work/refused.exe"
code=0
(cd "$work" && LC_ALL=cs_CZ.UTF-8 "$here/wine-run.sh" "$win/ovlpack/ovlpack.exe" --codepage 1252 refused.exe 'tree\*' \
  2>"$work/err") || code=$?
((code == 1)) || fail "Czech names in 1252: exit $code, not 1"
grep -q 'cannot be written in code page 1252 (try another with --codepage)' "$work/err" || { cat "$work/err" >&2; fail "no hint"; }
cmp -s "$work/base.exe" "$work/refused.exe" || fail "the refused pack changed the carrier"
code=0
(cd "$work" && westwine "$win/ovlunpack/ovlunpack.exe" --codepage 4242 lin.exe from-none) || code=$?
((code == 2)) || fail "--codepage 4242: exit $code, not 2"
grep -q 'needs one of the code pages 437, .*1250, .*65001 (utf-8), not "4242"' "$work/err" || { cat "$work/err" >&2; fail "4242"; }

# ovlunpack -l --json gives the names in UTF-8 on both sides, whatever the
# system's code page (the same lines, dates aside: each side's zone).
json() { sed 's/"date":"[^"]*"/"date":-/'; }
"$host/ovlunpack/ovlunpack" --codepage 1250 -l --json "$work/lin.exe" | json >"$work/lin.json"
(cd "$work" && westwine "$win/ovlunpack/ovlunpack.exe" --codepage 1250 -l --json lin.exe) | tr -d '\r' | json \
  >"$work/win.json"
diff "$work/lin.json" "$work/win.json" >&2 || fail "ovlunpack -l --json: the two sides give other names"
grep -q '"name":"[^"]*[^ -~]' "$work/lin.json" || fail "ovlunpack -l --json: no name beyond ASCII to compare"

echo "codepage-test: ok (Czech, German and French names agree across the two sides in code page 1250, both ways" \
  "also where the system's code page is 1252; --codepage converts on Windows; --json names in UTF-8)"
