#!/usr/bin/env bash
# Runs a Windows program under wine, quietly and without a display: the
# emulator of the Windows cross build (cmake/mingw-*.cmake).
#
# WINEPREFIX defaults to one private prefix per user under the temporary
# directory, made on first use; set it to use another.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/ovl-wine-$(id -u)}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
