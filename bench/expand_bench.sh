#!/usr/bin/env bash
# expand_bench.sh [build dir] [MB] [runs]: ReadBytes of one large entry
# (50 MB of /usr/include's text by default, as a Fast and as a Good
# container) against the container's expansion alone.
set -euo pipefail
build=${1:-build}
mb=${2:-50}
runs=${3:-11}
work=$(mktemp -d "${TMPDIR:-/tmp}/expand_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
{ find /usr/include -type f -name '*.h' -exec cat {} + 2>/dev/null || true; } | head -c $((mb << 20)) >"$work/data"
"$build/bench/expand_bench" "$work/data" "$runs"
