#!/usr/bin/env bash
# End-to-end packing benchmark, interleaved in one run: ovlpack with every
# core, ovlpack -j 1 and zip -r -q -6, each on a private copy of a source
# tree (default /usr/include) and on a tree of a few large files (copies of
# the largest shared libraries under /usr/lib/x86_64-linux-gnu). Each
# command runs REPEATS times (default 5), the rows taking turns; printed per
# row: median [min..max] of wall time, CPU time (user + system), peak RSS,
# and the output size, then the medians' ratios against zip -6 of the same
# run. Builds nothing.
#   bench/pack_bench.sh <build dir> [tree, default /usr/include] [large files dir]
#   REPEATS=7 bench/pack_bench.sh build
set -euo pipefail
build=$(cd "${1:?usage: pack_bench.sh <build dir> [tree] [large files dir]}" && pwd)
tree=${2:-/usr/include}
large=${3:-/usr/lib/x86_64-linux-gnu}
repeats=${REPEATS:-5}
. "$(dirname "$0")/bench_common.sh"
bench_prepare pack_bench "$tree" "$build/ovlpack/ovlpack" "$build/examples/mkcarrier" zip /usr/bin/time
ovlpack=$build/ovlpack/ovlpack

# The few large files: the eight largest shared libraries, copied.
mkdir -p "$work/large"
find "$large" -maxdepth 1 -type f -name '*.so*' -printf '%s %p\n' 2>/dev/null | sort -rn | head -8 |
  while read -r _ path; do cp "$path" "$work/large/"; done
large_files=$(find "$work/large" -type f | wc -l)
large_bytes=$(find "$work/large" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')

declare -A wall_of cpu_of rss_of size_of
rows=("ovlpack" "ovlpack -j 1" "zip -r -q -6")

run_row() {  # <row> <tree name>
  local row=$1 name=$2 out
  case $row in
    "ovlpack")
      measure "$ovlpack" -q "$carrier" "$work/$name/*"
      out=$(($(stat -c %s "$carrier") - image)) ;;
    "ovlpack -j 1")
      measure "$ovlpack" -q -j 1 "$carrier" "$work/$name/*"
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

for name in tree large; do
  for ((i = 0; i < repeats; i++)); do
    for row in "${rows[@]}"; do run_row "$row" "$name"; done
  done
done

echo "cores available: $(nproc); repeats: $repeats, interleaved"
for name in tree large; do
  if [[ $name == tree ]]; then
    echo "== $tree ($files files, $bytes bytes)"
  else
    echo "== $large_files large files from $large ($large_bytes bytes)"
  fi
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
done
