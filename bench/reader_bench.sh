#!/usr/bin/env bash
# reader_bench.sh [build dir] [runs] [files]: the extracting reader against
# cp -r of the same tree: a tree of files of 10 KB (1,000 by default, 100
# to a directory) cut from the text of /usr/include, packed into a carrier;
# reader_bench then times cp -r of the tree, the reader's extraction and the
# index's Extract, interleaved (median, range, ratios to cp).
set -euo pipefail
build=${1:-build}
runs=${2:-15}
count=${3:-1000}
source "$(dirname "$0")/bench_common.sh"
bench_prepare reader_bench /dev/null "$build/ovlpack/ovlpack" "$build/bench/reader_bench" "$build/examples/mkcarrier"
rm -rf "$work/tree"
mkdir -p "$work/tree" "$work/target"
{ find /usr/include -type f -name '*.h' -exec cat {} + 2>/dev/null || true; } | head -c $((count * 10240)) >"$work/text"
for ((i = 0; i < count; ++i)); do
  dir="$work/tree/d$((i / 100))"
  mkdir -p "$dir"
  dd if="$work/text" of="$dir/f$i.txt" bs=10240 skip="$i" count=1 status=none
done
"$build/ovlpack/ovlpack" -q "$carrier" "$work/tree/*"
echo "tree: $count files of 10 KB; carrier $(stat -c %s "$carrier") bytes; $(nproc) processors"
"$build/bench/reader_bench" "$carrier" "$work/tree" "$work/target" "$runs"
