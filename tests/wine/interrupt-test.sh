#!/usr/bin/env bash
# Clean-up on interruption under wine: the probe registers a tree, says
# "ready", and gets SIGINT, which wine hands to the program as a Ctrl-C
# console event; the tree (a read-only file included) must be gone and the
# program ended (it would otherwise wait two minutes).
#   tests/wine/interrupt-test.sh <win32_interrupt_probe.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
probe=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-interrupt.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "interrupt-test: $*" >&2; exit 1; }

mkfifo "$work/out"
# exec all the way down, so that $! is the program itself.
(cd "$work" && exec "$here/wine-run.sh" "$probe" tree) </dev/null >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
read -r -t 120 line <&3 || fail "the probe never got ready: $(cat "$work/err")"
[[ ${line%$'\r'} == ready ]] || fail "the probe said: $line"
[[ -d $work/tree/sub ]] || fail "the probe made no tree"
kill -INT "$pid"
code=0
wait "$pid" || code=$?
exec 3<&-
# (Windows ends it with STATUS_CONTROL_C_EXIT; wine reports 0, so the
# status is shown, not checked.)
[[ ! -e $work/tree ]] || fail "the tree is still there after the interruption"
echo "interrupt-test: ok (Ctrl-C removed the registered tree; status $code)"
