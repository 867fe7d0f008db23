#!/usr/bin/env bash
# End-to-end unpacking benchmark. In one run, interleaved and repeated:
# ovlunpack with every core, ovlunpack -j 1 and unzip -q, each into an empty
# target and into a target that already holds the tree (every file
# replaced), on three trees: a private copy of a source tree (default
# /usr/include), a tree of a few large files made from it and 100,000 files
# of 100 bytes (100 directories of 1,000; slices of the tree's text). Prints, per
# row, the median and range of wall time, CPU time (user + system) and peak
# resident memory, and the ratios of the medians against unzip of the same
# tree and target. Checks that every tree came back whole and that ovlunpack
# left nothing of its own in the target or its TMPDIR. Builds nothing.
#   bench/unpack_bench.sh <build dir> [tree, default /usr/include] [runs, default 5]
set -euo pipefail
build=$(cd "${1:?usage: unpack_bench.sh <build dir> [tree] [runs]}" && pwd)
tree=${2:-/usr/include}
runs=${3:-5}
. "$(dirname "$0")/bench_common.sh"
unpacker=$build/ovlunpack/ovlunpack
bench_prepare unpack_bench "$tree" "$build/ovlpack/ovlpack" "$unpacker" "$build/examples/mkcarrier" \
  zip unzip /usr/bin/time python3
# Empty directories are stored by zip but not by ovlpack; compare files only.
find "$work/tree" -type d -empty -delete

# The few large files: the copied tree's text run together (compressed
# entries) and random bytes (stored ones), 176 MiB in all.
mkdir -p "$work/large/data"
{ find "$work/tree" -type f -exec cat {} + 2>/dev/null || true; } | head -c $((24 << 20)) >"$work/large/text.part"
for name in a b c; do
  for _ in 1 2; do cat "$work/large/text.part"; done >"$work/large/data/$name.txt"
done
head -c $((32 << 20)) /dev/urandom >"$work/large/data/random.bin"
rm "$work/large/text.part"
# The tiny files, sliced from the tree's text.
{ find "$work/tree" -type f -print0 | sort -z | xargs -0 cat 2>/dev/null || true; } | head -c 100000000 >"$work/small.txt"
tiny_tree "$work/small.txt" "$work/small-set/tree"
rm "$work/small.txt"
mv "$work/tree" "$work/headers"
mkdir "$work/headers-set" "$work/large-set"
mv "$work/headers" "$work/headers-set/tree"
mv "$work/large/data" "$work/large-set/tree"
rmdir "$work/large"
image_carrier=$carrier
for set in headers large small; do
  cp "$image_carrier" "$work/$set.exe"
  "$build/ovlpack/ovlpack" -q "$work/$set.exe" "$work/$set-set/tree/*"
  (cd "$work/$set-set" && zip -r -q -6 "$work/$set.zip" tree)
done
mkdir "$work/tmp"

# One measured run of row into a fresh target ("empty") or into one that
# holds the tree already ("full"); the target is made outside the timing.
declare -A wall_of cpu_of rss_of
run_row() {
  local set=$1 target=$2 row=$3 out=$work/out
  rm -rf "$out"
  if [[ $target == full ]]; then
    cp -a "$work/$set-set/tree" "$out"
  fi
  case $row in
    ovl-all) TMPDIR="$work/tmp" measure "$unpacker" "$work/$set.exe" "$out" ;;
    ovl-j1) TMPDIR="$work/tmp" measure "$unpacker" -j 1 "$work/$set.exe" "$out" ;;
    unzip)
      mkdir -p "$out.zip"
      [[ $target == full ]] && mv "$out" "$out.zip/tree"
      measure unzip -o -q "$work/$set.zip" -d "$out.zip"
      rm -rf "$out"
      mv "$out.zip/tree" "$out"
      rmdir "$out.zip"
      ;;
  esac
  local key="$set $target $row"
  wall_of[$key]+="$wall "
  cpu_of[$key]+="$cpu "
  rss_of[$key]+="$rss "
  if [[ $row != unzip ]]; then
    [[ -z $(ls -A "$work/tmp") ]] || { echo "unpack_bench: ovlunpack left its temporary directory" >&2; exit 1; }
    [[ -z $(find "$out" -maxdepth 1 -name '.ovlunpack-*') ]] || { echo "unpack_bench: ovlunpack left its work directory" >&2; exit 1; }
  fi
  diff -r -q "$work/$set-set/tree" "$out" >/dev/null || { echo "unpack_bench: $key: the tree differs" >&2; exit 1; }
}

rows=(ovl-all ovl-j1 unzip)
for ((r = 1; r <= runs; r++)); do
  for set in headers large small; do
    for target in empty full; do
      for row in "${rows[@]}"; do run_row "$set" "$target" "$row"; done
    done
  done
done

# What the files of a tree hold, directories not counted.
file_bytes() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }
echo "trees: $tree copy ($files files, $bytes bytes); large: $(find "$work/large-set/tree" -type f | wc -l) files," \
  "$(file_bytes "$work/large-set/tree") bytes; small: $(find "$work/small-set/tree" -type f | wc -l) files," \
  "$(file_bytes "$work/small-set/tree") bytes; $runs runs, interleaved; cores: $(nproc);" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %-20s %-20s %-26s %8s %8s\n' row "wall s" "cpu s" "peak KiB" "wall/uz" "rss/uz"
for set in headers large small; do
  for target in empty full; do
    base="$set $target unzip"
    # shellcheck disable=SC2086
    zip_wall=$(median ${wall_of[$base]}) zip_rss=$(median ${rss_of[$base]})
    for row in "${rows[@]}"; do
      key="$set $target $row"
      # shellcheck disable=SC2086
      printf '%-22s %-20s %-20s %-26s %8s %8s\n' "$set/$target $row" "$(stats ${wall_of[$key]})" \
        "$(stats ${cpu_of[$key]})" "$(stats ${rss_of[$key]})" \
        "$(ratio "$(median ${wall_of[$key]})" "$zip_wall")" "$(ratio "$(median ${rss_of[$key]})" "$zip_rss")"
    done
  done
done
