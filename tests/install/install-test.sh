#!/usr/bin/env bash
# Using the library from another project: `cmake --install` of a build into
# a fresh prefix, then tests/install (a consumer project that only knows
# find_package(ovl)) builds selfread against it, and the program reads a
# packed configuration file. Then ovl_pack() in the consumer's build: build,
# run, edit a data file, add one, remove one, rebuild, run again; the
# program must carry the new contents each time, and a build with nothing
# changed must not pack again.
#   tests/install/install-test.sh <Linux build dir> [<Windows build dir> <toolchain file>]
# The Linux build must hold ovlpack and mkcarrier; with a Windows build the
# consumer is cross-built too, packed by the Linux install's ovlpack
# (OVL_HOST_PATH), and run under wine on its own overlay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/ovl-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install-test: $*" >&2; exit 1; }
printf 'colour=blue\n' >"$work/app.ini"

# ovl_pack in a consumer build: $1 a label, $2 the consumer's build dir, $3
# the packed program, $4 the data tree it packs, $5 a command that runs
# selfread on the program with one argument: a file's name, or -l.
pack_cycle() {
  local label=$1 build=$2 program=$3 data=$4 run=$5
  read_entry() { "$run" "$1" 2>/dev/null | tr -d '\r'; }
  expect() {
    local got
    got=$(read_entry "$1") || true
    [[ $got == "$2" ]] || fail "$label: $1 read \"$got\" where \"$2\" was due ($3)"
  }
  listing() { "$run" -l 2>/dev/null | tr -d '\r' | awk '{print $NF}' | tr '\n' ' '; }
  expect app.ini colour=blue "first build"
  expect 'sub\b.ini' '[b]' "masks reach ovlpack without a shell"
  [[ $(listing) == "app.ini sub\\b.ini one.txt " ]] || fail "$label: first build carries $(listing)"
  local before
  before=$(stat -c %y "$program")
  cmake --build "$build" >/dev/null
  [[ $(stat -c %y "$program") == "$before" ]] || fail "$label: a build with nothing changed packed again"
  sleep 1 # a new modification time, whatever the file system's resolution
  printf 'colour=red\n' >"$data/app.ini"
  printf '[new]\n' >"$data/sub/new.ini"
  cmake --build "$build" >/dev/null
  expect app.ini colour=red "after editing a file"
  expect 'sub\new.ini' '[new]' "after adding a file"
  sleep 1
  rm "$data/sub/b.ini"
  cmake --build "$build" >/dev/null
  [[ $(listing) == "app.ini sub\\new.ini one.txt " ]] || fail "$label: after removing a file: $(listing)"
  # A pack that fails (a name code page 1252 cannot hold) fails the build
  # and takes the unpacked program away; the next good build packs again.
  sleep 1
  printf 'x\n' >"$data/"$'\xc4\x8d'.ini
  if cmake --build "$build" >/dev/null 2>&1; then fail "$label: the build passed although ovlpack failed"; fi
  [[ ! -e $program ]] || fail "$label: the program was left unpacked after ovlpack failed"
  rm "$data/"$'\xc4\x8d'.ini
  cmake --build "$build" >/dev/null
  [[ $(listing) == "app.ini sub\\new.ini one.txt " ]] || fail "$label: after a failed pack: $(listing)"
}

# The data tree of one consumer: a dot-named directory stays out, as ovlpack
# never enters one.
make_data() {
  mkdir -p "$1/sub" "$1/notes" "$1/.svn"
  printf 'colour=blue\n' >"$1/app.ini"
  printf '[b]\n' >"$1/sub/b.ini"
  printf 'one\n' >"$1/notes/one.txt"
  printf 'old\n' >"$1/.svn/entries.ini"
}

echo "== Linux: install, build the consumer, read a carrier's file"
cmake --install "$host" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/consumer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$host/examples/mkcarrier" "$work/carrier.exe"
(cd "$work" && "$host/ovlpack/ovlpack" carrier.exe app.ini)
out=$("$work/consumer/selfread" app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer printed: $out"
out=$("$work/consumer/selfread" -s app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer streamed: $out"
out=$("$work/consumer/selfread" -x app.ini "$work/carrier.exe" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer extracted: $out"
out=$("$work/consumer/selfread" -l "$work/carrier.exe")
[[ $out == *" app.ini" ]] || fail "the Linux consumer listed: $out"

# The index's uses (indexuse.cpp) on a carrier and the tree it was packed from.
mkdir -p "$work/tree/sub"
printf 'colour=blue\n' >"$work/tree/app.ini"
printf '[b]\n' >"$work/tree/sub/b.ini"
head -c 4096 /dev/urandom >"$work/tree/data.bin"
for _ in $(seq 2000); do printf 'a line of text that packs well\n'; done >"$work/tree/big.txt"
"$host/examples/mkcarrier" "$work/index.exe"
"$host/ovlpack/ovlpack" -q "$work/index.exe" "$work/tree/*"
out=$("$work/consumer/indexuse" "$work/index.exe" "$work/tree") || fail "the Linux index consumer: $out"
[[ $out == "indexuse: ok" ]] || fail "the Linux index consumer: $out"
out=$("$work/consumer/selfread" app.ini "$work/tree" 2>/dev/null)
[[ $out == "colour=blue" ]] || fail "the Linux consumer read the unpacked tree: $out"

# Both generators that take link dependencies, where installed.
generators=("Unix Makefiles")
if command -v ninja >/dev/null; then generators+=(Ninja); fi
for generator in "${generators[@]}"; do
  echo "== Linux ($generator): ovl_pack() packs a program in the build and again after each change"
  consumer=$work/consumer-pack-${generator// /-}
  rm -rf "$work/data"
  make_data "$work/data"
  cmake -S "$here" -B "$consumer" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DOVL_TEST_DATA="$work/data" -DOVL_TEST_MKCARRIER="$host/examples/mkcarrier" >/dev/null
  cmake --build "$consumer" >/dev/null
  linux_selfread() { "$consumer/selfread" "$1" "$consumer/carrier"; }
  pack_cycle "Linux ($generator)" "$consumer" "$consumer/carrier" "$work/data" linux_selfread
done

if (($# >= 3)); then
  win=$(realpath "$2")
  toolchain=$(realpath "$3")
  echo "== Windows: install, cross-build the consumer, it reads its own overlay under wine"
  cmake --install "$win" --prefix "$work/prefix-win" >/dev/null
  cmake -S "$here" -B "$work/consumer-win" -DCMAKE_BUILD_TYPE=Release --toolchain "$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/prefix-win" >/dev/null
  cmake --build "$work/consumer-win" >/dev/null
  cp "$work/consumer-win/selfread.exe" "$work/app.exe"
  (cd "$work" && "$host/ovlpack/ovlpack" app.exe app.ini)
  out=$(cd "$work" && "$here/../wine/wine-run.sh" app.exe app.ini 2>/dev/null | tr -d '\r')
  [[ $out == "colour=blue" ]] || fail "the Windows consumer printed: $out"
  out=$(cd "$work" && "$here/../wine/wine-run.sh" consumer-win/indexuse.exe index.exe tree 2>&1 | tr -d '\r') ||
    fail "the Windows index consumer: $out"
  [[ $out == "indexuse: ok" ]] || fail "the Windows index consumer: $out"

  echo "== Windows: ovl_pack() in the cross build, with the Linux install's ovlpack"
  make_data "$work/data-win"
  cmake -S "$here" -B "$work/consumer-win-pack" -DCMAKE_BUILD_TYPE=Release --toolchain "$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/prefix-win" -DOVL_HOST_PATH="$work/prefix" -DOVL_TEST_DATA="$work/data-win" >/dev/null
  cmake --build "$work/consumer-win-pack" >/dev/null
  windows_selfread() { (cd "$work/consumer-win-pack" && "$here/../wine/wine-run.sh" selfread.exe "$1"); }
  pack_cycle Windows "$work/consumer-win-pack" "$work/consumer-win-pack/selfread.exe" "$work/data-win" \
    windows_selfread
fi
echo "install-test: ok"
