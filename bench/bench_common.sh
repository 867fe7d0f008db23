# The set-up and measuring that pack_bench.sh and unpack_bench.sh share;
# sourced by both, after set -euo pipefail and with $build set.

# bench_prepare <script name> <tree> <tool>...: exits 2 naming the first tool
# that is missing, else sets
#   work     a fresh work directory, removed when the script exits,
#   files    and bytes: what $work/tree, a private copy of tree, holds,
#   carrier  and image: a carrier made by mkcarrier and its size.
# The copy replaces every link by what it names, so both tools read the same
# plain files from the same disk. Dangling links cannot be copied and are
# left out.
bench_prepare() {
  local name=$1 tree=$2 tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 2; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp -rL "$tree" "$work/tree" 2>/dev/null || true
  files=$(find "$work/tree" -type f | wc -l)
  bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  carrier="$work/carrier.exe"
  "$build/examples/mkcarrier" "$carrier"
  image=$(stat -c %s "$carrier")
}

# Runs the command under /usr/bin/time; sets wall (s), cpu (user + system
# s) and rss (peak KiB).
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@"
  local user sys
  read -r wall user sys rss <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# stats <values...>: "median [min..max]" of the numbers.
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f [%.2f..%.2f]", m, v[1], v[NR] }'
}

# median <values...>: the median alone.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# a / b with two decimals; "-" when b is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# tiny_tree <text file> <dir>: 100,000 files of 100 bytes in 100 directories
# of 1,000. Slice k is bytes 100k .. 100k+99 of the text (wrapping), so the
# files differ.
tiny_tree() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
text = open(sys.argv[1], 'rb').read()
for d in range(100):
    os.makedirs(os.path.join(sys.argv[2], 'd%02d' % d))
    for f in range(1000):
        k = (d * 1000 + f) * 100 % (len(text) - 100)
        with open(os.path.join(sys.argv[2], 'd%02d' % d, 'f%03d.txt' % f), 'wb') as out:
            out.write(text[k:k + 100])
EOF
}
