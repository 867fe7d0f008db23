#!/usr/bin/env bash
# A link launcher (RULE_LAUNCH_LINK) for a test target that must be a
# Windows program on a Linux build without mingw:
#   pe-link.sh <mkcarrier> <link command ...>
# Runs the link, then writes mkcarrier's sample PE image over its output
# (the argument after -o).
set -euo pipefail
mkcarrier=$1
shift
"$@"
out=""
while (($#)); do
  if [[ $1 == -o ]]; then out=$2; fi
  shift
done
[[ -n $out ]] || { echo "pe-link.sh: no -o in the link command" >&2; exit 1; }
"$mkcarrier" "$out"
