#!/usr/bin/env bash
# End-to-end packing benchmark: ovlpack of a copy of a source tree into a
# generated carrier, beside zip -r -q -6 of the same copy, in the same run.
# Prints wall time, peak resident memory and output size of each, and the
# ratios ovlpack / zip. Builds nothing.
#   bench/pack_bench.sh <build dir> [tree, default /usr/include]
set -euo pipefail
build=$(cd "${1:?usage: pack_bench.sh <build dir> [tree]}" && pwd)
tree=${2:-/usr/include}
for tool in "$build/ovlpack/ovlpack" "$build/examples/mkcarrier" zip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "pack_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pack_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A private copy with every link replaced by what it names, so both tools
# read the same plain files from the same disk (ovlpack does not enter
# linked directories, zip does). Dangling links cannot be copied and are
# left out (ovlpack would refuse to open them).
cp -rL "$tree" "$work/tree" 2>/dev/null || true
files=$(find "$work/tree" -type f | wc -l)
bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')

carrier="$work/carrier.exe"
"$build/examples/mkcarrier" "$carrier"
image=$(stat -c %s "$carrier")

# Runs the command under /usr/bin/time; sets wall (s) and rss (KiB).
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@"
  read -r wall rss <"$work/time"
}

measure "$build/ovlpack/ovlpack" "$carrier" "$work/tree/*"
ovl_wall=$wall ovl_rss=$rss
ovl_size=$(($(stat -c %s "$carrier") - image))

cd "$work"
measure zip -r -q -6 "$work/tree.zip" tree
cd - >/dev/null
zip_wall=$wall zip_rss=$rss
zip_size=$(stat -c %s "$work/tree.zip")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo "tree: $tree ($files files, $bytes bytes)"
printf '%-22s %10s %12s %14s %10s\n' row "wall s" "peak KiB" "output bytes" "% of input"
printf '%-22s %10s %12s %14s %10s\n' "ovlpack (archive)" "$ovl_wall" "$ovl_rss" "$ovl_size" "$(ratio $((ovl_size * 100)) "$bytes")"
printf '%-22s %10s %12s %14s %10s\n' "zip -r -q -6" "$zip_wall" "$zip_rss" "$zip_size" "$(ratio $((zip_size * 100)) "$bytes")"
printf '%-22s %10s %12s %14s\n' "ovlpack / zip" "$(ratio "$ovl_wall" "$zip_wall")" "$(ratio "$ovl_rss" "$zip_rss")" \
  "$(ratio "$ovl_size" "$zip_size")"
