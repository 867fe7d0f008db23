#!/usr/bin/env bash
# index_bench.sh [build dir] [tree] [runs]: packs a private copy of tree
# (/usr/include by default) into a carrier and runs index_bench on it for an
# entry of about 10 KB: the index (open + lookup, then one read) against the
# reader's whole extraction.
set -euo pipefail
build=${1:-build}
tree=${2:-/usr/include}
runs=${3:-25}
source "$(dirname "$0")/bench_common.sh"
bench_prepare index_bench "$tree" "$build/ovlpack/ovlpack" "$build/bench/index_bench"
"$build/ovlpack/ovlpack" "$carrier" "$work/tree/*" >/dev/null
# The first file of 9.5 to 10.5 KB, as its entry name (\ between levels).
entry=$(cd "$work/tree" && find . -type f -size +9500c -size -10500c | sort | head -1 | sed 's|^\./||; s|/|\\|g')
echo "tree $tree: $files files, $bytes bytes; carrier $(stat -c %s "$carrier") bytes"
"$build/bench/index_bench" "$carrier" "$entry" "$runs"
