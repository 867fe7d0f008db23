#!/usr/bin/env bash
# Writes the README.txt of the Windows zip (doc/README-windows.txt) from the
# programs' own --help, so that the two cannot disagree:
#   doc/windows-readme.sh <ovlpack> <ovlunpack> > doc/README-windows.txt
# tests/docs-agree-test.sh checks that the file is what this writes.
set -euo pipefail
cat <<'TEXT'
ovlpack and ovlunpack for Windows
=================================

ovlpack.exe stores files in a Windows program: in its overlay, the bytes
behind its last section, which the loader never reads, so the program runs
as before. ovlunpack.exe takes them out again, lists them or tests them.
Both are console programs and need no DLL beside them; run them from a
command prompt. The licence is in LICENSE (MIT).

    bin\ovlpack.exe app.exe "conf\*.ini" "data\*"
    bin\ovlunpack.exe -l app.exe
    bin\ovlunpack.exe app.exe out

Options go before the carrier (app.exe). What each program takes:

TEXT
for program in "$1" "$2"; do
  echo "---- $(basename "$program") --help"
  echo
  "$program" --help
  echo
done
