#!/usr/bin/env bash
# End-to-end packing benchmark: ovlpack of a copy of a source tree into a
# generated carrier, beside zip -r -q -6 of the same copy, in the same run.
# Prints wall time, peak resident memory and output size of each, and the
# ratios ovlpack / zip. Builds nothing.
#   bench/pack_bench.sh <build dir> [tree, default /usr/include]
set -euo pipefail
build=$(cd "${1:?usage: pack_bench.sh <build dir> [tree]}" && pwd)
tree=${2:-/usr/include}
. "$(dirname "$0")/bench_common.sh"
bench_prepare pack_bench "$tree" "$build/ovlpack/ovlpack" "$build/examples/mkcarrier" zip /usr/bin/time

measure "$build/ovlpack/ovlpack" "$carrier" "$work/tree/*"
ovl_wall=$wall ovl_rss=$rss
ovl_size=$(($(stat -c %s "$carrier") - image))

cd "$work"
measure zip -r -q -6 "$work/tree.zip" tree
cd - >/dev/null
zip_wall=$wall zip_rss=$rss
zip_size=$(stat -c %s "$work/tree.zip")

echo "tree: $tree ($files files, $bytes bytes)"
printf '%-22s %10s %12s %14s %10s\n' row "wall s" "peak KiB" "output bytes" "% of input"
printf '%-22s %10s %12s %14s %10s\n' "ovlpack (archive)" "$ovl_wall" "$ovl_rss" "$ovl_size" "$(ratio $((ovl_size * 100)) "$bytes")"
printf '%-22s %10s %12s %14s %10s\n' "zip -r -q -6" "$zip_wall" "$zip_rss" "$zip_size" "$(ratio $((zip_size * 100)) "$bytes")"
printf '%-22s %10s %12s %14s\n' "ovlpack / zip" "$(ratio "$ovl_wall" "$zip_wall")" "$(ratio "$ovl_rss" "$zip_rss")" \
  "$(ratio "$ovl_size" "$zip_size")"
