#!/bin/sh
# The library's ABI against the committed baseline of the released one.
#
# usage: check-abi.sh check ABIDIFF LIBRARY BASELINE SUPPRESSIONS
#        check-abi.sh baseline ABIDW LIBRARY BASELINE
#
# check: fails when a function or variable of the baseline is gone or has
# changed (its parameters, its return type, a type it reaches); lists
# added ones and passes. SUPPRESSIONS names what is not ABI (the private
# structs).
# baseline: writes BASELINE from LIBRARY (make abi-baseline).
#
# The library needs its debug information (a debug or debugoptimized
# build).
set -eu
mode=$1 tool=$2 library=$3 baseline=$4

case $mode in
baseline)
  # Paths of the machine that made it are left out.
  "$tool" --no-corpus-path --no-comp-dir-path --no-show-locs "$library" |
    sed "s|path='[^']*/src/|path='src/|" >"$baseline.tmp"
  mv "$baseline.tmp" "$baseline"
  echo "wrote $baseline: $(grep -c '<elf-symbol ' "$baseline") symbols"
  exit 0
  ;;
check) suppressions=$5 ;;
*)
  echo "check-abi.sh: unknown mode '$mode'" >&2
  exit 2
  ;;
esac

report=$(mktemp)
trap 'rm -f "$report"' EXIT

# abidiff's own status marks additions as changes too, so the verdict is
# read from its summary lines: "Functions changes summary: R Removed,
# C Changed, A Added functions", the same for variables, and "R Removed,
# A Added" for symbols without debug information.
status=0
"$tool" --suppressions "$suppressions" --no-show-locs --fail-no-debug-info \
  "$baseline" "$library" >"$report" || status=$?
cat "$report"

# Bit 0: abidiff failed; bit 1: it was used wrongly.
if [ $((status & 3)) -ne 0 ]; then
  echo "abidiff could not compare the library with $baseline (status $status)"
  exit 1
fi

broken=$(sed -n 's/.*changes summary: \([0-9]*\) Removed[^,]*, \([0-9]*\) Changed.*/\1 \2/p' "$report" |
  awk '{ n += $1 + $2 } END { print n + 0 }')
unlisted=$(sed -n 's/.*symbols changes summary: \([0-9]*\) Removed, [0-9]* Added.*/\1/p' "$report" |
  awk '{ n += $1 } END { print n + 0 }')
added=$(sed -n 's/.*changes summary: .*, \([0-9]*\) Added.*/\1/p' "$report" |
  awk '{ n += $1 } END { print n + 0 }')

if [ "$broken" -ne 0 ] || [ "$unlisted" -ne 0 ]; then
  echo "ABI broken: $((broken + unlisted)) removed or changed against $(basename "$baseline")"
  exit 1
fi
echo "ABI kept: nothing removed or changed, $added added against $(basename "$baseline")"
