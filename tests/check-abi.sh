#!/bin/sh
# The library's ABI against the committed baseline of the released one.
#
# usage: check-abi.sh check ABIDIFF LIBRARY BASELINE PUBLIC_HEADER...
#        check-abi.sh baseline ABIDW LIBRARY BASELINE PUBLIC_HEADER...
#
# check: fails when a function or variable of the baseline is gone or has
# changed (its parameters, its return type, a type it reaches through the
# public headers); lists added ones and passes.
# baseline: writes BASELINE from LIBRARY (make abi-baseline).
#
# Only the types the public headers declare are compared: the private
# structs behind the priv pointers may change freely. The library needs
# its debug information (a debug or debugoptimized build).
set -eu
mode=$1 tool=$2 library=$3 baseline=$4
shift 4

headers=""
for header in "$@"; do
  headers="$headers --hf2 $header"
done

case $mode in
baseline)
  # The same options as the comparison below, named for abidw; paths of
  # the machine that made it are left out.
  # shellcheck disable=SC2086 # the header options are split on purpose
  "$tool" --drop-private-types $(echo "$headers" | sed 's/--hf2/--hf/g') \
    --no-corpus-path --no-comp-dir-path --no-show-locs "$library" |
    sed "s|path='[^']*/src/|path='src/|" >"$baseline.tmp"
  mv "$baseline.tmp" "$baseline"
  echo "wrote $baseline: $(grep -c '<elf-symbol ' "$baseline") symbols"
  exit 0
  ;;
check) ;;
*)
  echo "check-abi.sh: unknown mode '$mode'" >&2
  exit 2
  ;;
esac

report=$(mktemp)
trap 'rm -f "$report"' EXIT

# abidiff's own status marks additions as changes too, so the verdict is
# read from its summary lines: "Functions changes summary: R Removed,
# C Changed, A Added functions" and the same for variables and for
# symbols without debug information.
status=0
# shellcheck disable=SC2086 # the header options are split on purpose
"$tool" --drop-private-types $headers --no-show-locs --fail-no-debug-info \
  "$baseline" "$library" >"$report" || status=$?
cat "$report"

# Bit 0: abidiff failed; bit 1: it was used wrongly.
if [ $((status & 3)) -ne 0 ]; then
  echo "abidiff could not compare the library with $baseline (status $status)"
  exit 1
fi

broken=$(sed -n 's/.*changes summary: \([0-9]*\) Removed[^,]*, \([0-9]*\) Changed.*/\1 \2/p' "$report" |
  awk '{ n += $1 + $2 } END { print n + 0 }')
added=$(sed -n 's/.*changes summary: .*, \([0-9]*\) Added.*/\1/p' "$report" |
  awk '{ n += $1 } END { print n + 0 }')
# Symbols without debug information are summarised as "R Removed, A Added".
unlisted=$(sed -n 's/.*symbols changes summary: \([0-9]*\) Removed, [0-9]* Added.*/\1/p' "$report" |
  awk '{ n += $1 } END { print n + 0 }')

if [ "$broken" -ne 0 ] || [ "$unlisted" -ne 0 ]; then
  echo "ABI broken: $((broken + unlisted)) removed or changed against $baseline"
  exit 1
fi
echo "ABI kept: nothing removed or changed, $added added against $(basename "$baseline")"
