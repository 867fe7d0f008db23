#!/usr/bin/env bash
# What users read says what the programs do: each program's --help, its
# manual page (doc/<program>.1), the README and the Windows zip's README
# (doc/README-windows.txt) name the same options and exit codes.
#   tests/docs-agree-test.sh <ovlpack> <ovlunpack>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=0
fail() {
  echo "docs-agree: $*" >&2
  failed=1
}

# The options --help lists ("  -j N", "  --codepage N", "  --long" alone).
help_options() { sed -n 's/^  \(-[^ ]*\).*/\1/p' | sort -u; }
# The exit codes of --help's "Exit codes:" list.
help_codes() { sed -n '/^Exit codes:/,$s/^  \([0-9][0-9]*\) .*/\1/p' | sort -u; }
# The options of a manual page: the first word of each .B/.BI line after
# .TP in OPTIONS, "\-" read as "-".
man_options() {
  awk '/^\.SH OPTIONS/ {on = 1; next} /^\.SH/ {on = 0} on && tp && /^\.BI? / {print $2} {tp = /^\.TP/}' "$1" |
    sed 's/\\-/-/g; s/"//g' | sort -u
}
man_codes() {
  awk '/^\.SH EXIT STATUS/ {on = 1; next} /^\.SH/ {on = 0} on && tp && /^\.B [0-9]/ {print $2} {tp = /^\.TP/}' "$1" |
    sort -u
}

for program in "$1" "$2"; do
  name=$(basename "$program")
  help=$("$program" --help)
  page=$root/doc/$name.1
  diff <(help_options <<<"$help") <(man_options "$page") >/dev/null ||
    fail "$name: --help and $page name other options: $(diff <(help_options <<<"$help") <(man_options "$page") | grep '^[<>]' | tr '\n' ' ')"
  diff <(help_codes <<<"$help") <(man_codes "$page") >/dev/null ||
    fail "$name: --help and $page name other exit codes"
  while read -r option; do
    grep -qE -- "(^|[ \`(])$option([ \`=,)]|$)" "$root/README.md" || fail "README.md does not name $name $option"
  done < <(help_options <<<"$help" | grep -vx -- '--')
  for placeholder in nosic soubor adresar; do
    if grep -q "$placeholder" <<<"$(head -1 <<<"$help")"; then
      grep -qE "^  $placeholder " <<<"$help" || fail "$name --help does not say what $placeholder stands for"
      # ".I nosic" and on the next line "(carrier) is ...".
      grep -A1 -x "\\.I $placeholder" "$page" | grep -qE '^\([a-z]+\) is ' ||
        fail "$page does not say what $placeholder stands for"
    fi
  done
done
diff <("$root/doc/windows-readme.sh" "$1" "$2") "$root/doc/README-windows.txt" >/dev/null ||
  fail "doc/README-windows.txt is not what doc/windows-readme.sh writes now; run it again"
if ((failed)); then exit 1; fi
echo "docs-agree: ok"
