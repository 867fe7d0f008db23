#!/usr/bin/env bash
# End-to-end packing benchmark, interleaved in one run: ovlpack with every
# core, ovlpack -j 1 and zip -r -q -6 on five sets, each a private copy in
# the work directory:
#   tree   a source tree (default /usr/include),
#   small  100,000 files of 100 bytes (100 directories of 1,000; slices of
#          the tree's text),
#   text   one 100 MB text file (the tree's files one after another, again
#          and again),
#   random one 100 MB file of random bytes,
#   large  the eight largest shared libraries (default from
#          /usr/lib/x86_64-linux-gnu).
# On tree, small and text ovlpack also runs at -j 2, 4, 8 and 15 for the
# scaling table. Each command runs REPEATS times (default 5), the rows of a
# set taking turns; printed per row: median [min..max] of wall time, CPU
# time (user + system), peak RSS, and the output size, then the medians'
# ratios against zip -6 of the same run, then per scaled set the wall time,
# speed-up, CPU and efficiency at each thread count against -j 1. Each
# command starts after a sync. Builds nothing. SETS picks and orders the
# sets (default "tree small text random large").
#   bench/pack_bench.sh <build dir> [tree, default /usr/include] [large files dir]
#   REPEATS=7 SETS="small text" bench/pack_bench.sh build
set -euo pipefail
build=$(cd "${1:?usage: pack_bench.sh <build dir> [tree] [large files dir]}" && pwd)
tree=${2:-/usr/include}
large=${3:-/usr/lib/x86_64-linux-gnu}
repeats=${REPEATS:-5}
read -r -a sets <<<"${SETS:-tree small text random large}"
. "$(dirname "$0")/bench_common.sh"
bench_prepare pack_bench "$tree" "$build/ovlpack/ovlpack" "$build/examples/mkcarrier" zip /usr/bin/time
ovlpack=$build/ovlpack/ovlpack
scaling=(1 2 4 8 15)

has_set() {
  local s
  for s in "${sets[@]}"; do [[ $s == "$1" ]] && return 0; done
  return 1
}

# The text of the tree's files, one after another (for small and text).
corpus_text() { find "$work/tree" -type f -print0 | sort -z | xargs -0 cat; }

if has_set text || has_set small; then (corpus_text 2>/dev/null || true) | head -c 100000000 >"$work/corpus.txt"; fi
if has_set text; then
  mkdir -p "$work/text"
  while [[ $(stat -c %s "$work/text/big.txt" 2>/dev/null || echo 0) -lt 100000000 ]]; do
    cat "$work/corpus.txt" >>"$work/text/big.txt"
  done
  truncate -s 100000000 "$work/text/big.txt"
fi
if has_set small; then
  tiny_tree "$work/corpus.txt" "$work/small"
fi
if has_set random; then
  mkdir -p "$work/random"
  head -c 100000000 /dev/urandom >"$work/random/big.bin"
fi
if has_set large; then
  # The eight largest shared libraries, copied.
  mkdir -p "$work/large"
  find "$large" -maxdepth 1 -type f -name '*.so*' -printf '%s %p\n' 2>/dev/null | sort -rn | head -8 |
    while read -r _ path; do cp "$path" "$work/large/"; done
fi
rm -f "$work/corpus.txt"

declare -A wall_of cpu_of rss_of size_of

rows_of() {  # <set>: its rows, zip last
  case $1 in
    tree | small | text) printf '%s\n' "ovlpack" "ovlpack -j 1" "ovlpack -j 2" "ovlpack -j 4" "ovlpack -j 8" \
      "ovlpack -j 15" "zip -r -q -6" ;;
    *) printf '%s\n' "ovlpack" "ovlpack -j 1" "zip -r -q -6" ;;
  esac
}

run_row() {  # <row> <set name>
  local row=$1 name=$2 out
  # Each row starts with nothing of the others left to write: ovlpack's
  # flush would otherwise wait for the journal to take zip's output too.
  sync
  case $row in
    "ovlpack")
      measure "$ovlpack" -q "$carrier" "$work/$name/*"
      out=$(($(stat -c %s "$carrier") - image)) ;;
    "ovlpack -j "*)
      measure "$ovlpack" -q -j "${row#ovlpack -j }" "$carrier" "$work/$name/*"
      out=$(($(stat -c %s "$carrier") - image)) ;;
    "zip -r -q -6")
      rm -f "$work/out.zip"
      (cd "$work" && measure zip -r -q -6 "$work/out.zip" "$name")
      read -r wall user sys rss <"$work/time"
      cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
      out=$(stat -c %s "$work/out.zip") ;;
  esac
  local key="$name|$row"
  wall_of[$key]+="$wall " cpu_of[$key]+="$cpu " rss_of[$key]+="$rss " size_of[$key]=$out
}

for name in "${sets[@]}"; do
  mapfile -t rows < <(rows_of "$name")
  for ((i = 0; i < repeats; i++)); do
    for row in "${rows[@]}"; do run_row "$row" "$name"; done
  done
done

describe() {  # <set>
  local dir=$work/$1 n b
  n=$(find "$dir" -type f | wc -l)
  b=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  case $1 in
    tree) echo "== $tree ($n files, $b bytes)" ;;
    small) echo "== $n files of 100 bytes ($b bytes)" ;;
    text) echo "== one text file ($b bytes)" ;;
    random) echo "== one file of random bytes ($b bytes)" ;;
    large) echo "== the $n largest shared libraries of $large ($b bytes)" ;;
  esac
}

echo "cores available: $(nproc); load average before the report: $(cut -d' ' -f1-3 /proc/loadavg); repeats: $repeats, interleaved"
for name in "${sets[@]}"; do
  mapfile -t rows < <(rows_of "$name")
  describe "$name"
  printf '%-14s %-24s %-24s %-30s %14s\n' row "wall s" "CPU s" "peak KiB" "output bytes"
  for row in "${rows[@]}"; do
    key="$name|$row"
    # shellcheck disable=SC2086
    printf '%-14s %-24s %-24s %-30s %14s\n' "$row" "$(stats ${wall_of[$key]})" "$(stats ${cpu_of[$key]})" \
      "$(stats ${rss_of[$key]})" "${size_of[$key]}"
  done
  zkey="$name|zip -r -q -6"
  for row in "ovlpack" "ovlpack -j 1"; do
    key="$name|$row"
    # shellcheck disable=SC2086
    printf '%-14s wall %s  CPU %s  RSS %s  size %s  (x zip -6, medians)\n' "$row" \
      "$(ratio "$(median ${wall_of[$key]})" "$(median ${wall_of[$zkey]})")" \
      "$(ratio "$(median ${cpu_of[$key]})" "$(median ${cpu_of[$zkey]})")" \
      "$(ratio "$(median ${rss_of[$key]})" "$(median ${rss_of[$zkey]})")" \
      "$(ratio "${size_of[$key]}" "${size_of[$zkey]}")"
  done
  if [[ ${#rows[@]} -gt 3 ]]; then
    one="$name|ovlpack -j 1"
    # shellcheck disable=SC2086
    w1=$(median ${wall_of[$one]}) c1=$(median ${cpu_of[$one]})
    printf '  scaling: %-8s %-10s %-9s %-10s %-11s %s\n' threads "wall s" speed-up "CPU s" "CPU x j1" efficiency
    for t in "${scaling[@]}"; do
      key="$name|ovlpack -j $t"
      # shellcheck disable=SC2086
      w=$(median ${wall_of[$key]}) c=$(median ${cpu_of[$key]})
      printf '           %-8s %-10s %-9s %-10s %-11s %s\n' "$t" "$w" "$(ratio "$w1" "$w")" "$c" "$(ratio "$c" "$c1")" \
        "$(awk -v a="$w1" -v b="$w" -v t="$t" 'BEGIN { if (b > 0) printf "%.0f %%", 100 * a / b / t; else print "-" }')"
    done
  fi
done
