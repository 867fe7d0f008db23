#!/usr/bin/env bash
# End-to-end unpacking benchmark: ovlunpack of a carrier packed from a copy
# of a source tree, beside unzip -q of zip -r -q -6 of the same copy, in the
# same run. Prints wall time and peak resident memory of each and the ratios
# ovlunpack / unzip; checks that both trees came back whole and that
# ovlunpack left nothing in its temporary directory. Builds nothing.
#   bench/unpack_bench.sh <build dir> [tree, default /usr/include]
set -euo pipefail
build=$(cd "${1:?usage: unpack_bench.sh <build dir> [tree]}" && pwd)
tree=${2:-/usr/include}
. "$(dirname "$0")/bench_common.sh"
bench_prepare unpack_bench "$tree" "$build/ovlpack/ovlpack" "$build/ovlunpack/ovlunpack" "$build/examples/mkcarrier" \
  zip unzip /usr/bin/time
"$build/ovlpack/ovlpack" "$carrier" "$work/tree/*"
(cd "$work" && zip -r -q -6 "$work/tree.zip" tree)
# Empty directories are stored by zip but not by ovlpack; compare files only.
find "$work/tree" -type d -empty -delete

mkdir "$work/tmp"
TMPDIR="$work/tmp" measure "$build/ovlunpack/ovlunpack" "$carrier" "$work/ovl"
ovl_wall=$wall ovl_rss=$rss
[ -z "$(ls -A "$work/tmp")" ] || { echo "unpack_bench: ovlunpack left its temporary directory" >&2; exit 1; }

measure unzip -q "$work/tree.zip" -d "$work/unzip"
zip_wall=$wall zip_rss=$rss
find "$work/unzip" -type d -empty -delete

diff -r -q "$work/tree" "$work/ovl" >/dev/null || { echo "unpack_bench: ovlunpack's tree differs" >&2; exit 1; }
diff -r -q "$work/tree" "$work/unzip/tree" >/dev/null || { echo "unpack_bench: unzip's tree differs" >&2; exit 1; }

echo "tree: $tree ($files files, $bytes bytes)"
printf '%-22s %10s %12s %14s\n' row "wall s" "peak KiB" "archive bytes"
printf '%-22s %10s %12s %14s\n' "ovlunpack" "$ovl_wall" "$ovl_rss" "$(($(stat -c %s "$carrier") - image))"
printf '%-22s %10s %12s %14s\n' "unzip -q" "$zip_wall" "$zip_rss" "$(stat -c %s "$work/tree.zip")"
printf '%-22s %10s %12s\n' "ovlunpack / unzip" "$(ratio "$ovl_wall" "$zip_wall")" "$(ratio "$ovl_rss" "$zip_rss")"
