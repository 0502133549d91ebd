#!/bin/sh
# reach.sh: how many of the library's exported functions the API fuzzer
# reaches, counted against tests/exported-symbols.txt.
#
#   fuzz/reach.sh                      the functions the harness names
#   fuzz/reach.sh FUZZER CORPUS...     and those that running the corpus
#                                      through a built fuzzer enters
#
# The first is a grep of the harness's sources; the second runs every
# input once (libFuzzer's -runs=0) and reads which functions its coverage
# saw entered (-print_coverage=1). Each lists what it misses.
set -eu

here=$(dirname "$0")
symbols="$here/../tests/exported-symbols.txt"
all=$(grep -v '^#' "$symbols" | sort -u)
total=$(printf '%s\n' "$all" | wc -l)

named=0
missing=""
for name in $all; do
  if grep -qw "$name" "$here"/*.cpp "$here"/*.c; then
    named=$((named + 1))
  else
    missing="$missing $name"
  fi
done
echo "named by the harness: $named of $total"
for name in $missing; do echo "  not named: $name"; done

[ $# -ge 2 ] || exit 0
fuzzer=$1
shift
log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$log" "$scratch"' EXIT
TMPDIR=$scratch "$fuzzer" -runs=0 -print_coverage=1 "$@" >"$log" 2>&1 || true
entered=$(grep -a '^COVERED_FUNC:' "$log" | awk '{ print $6 }' | sort -u)
reached=0
for name in $all; do
  if printf '%s\n' "$entered" | grep -qx "$name"; then
    reached=$((reached + 1))
  else
    echo "  not entered: $name"
  fi
done
echo "entered by the corpus: $reached of $total"
