#!/bin/sh
# Runs a program and compares what it prints with the expected text.
#
# usage: check-output.sh PROGRAM [ARGUMENT...] EXPECTED
set -eu
program=$1
shift
eval "expected=\${$#}"

# Keep every argument but the last (the expected text) for the program.
count=$# index=0
for argument do
  index=$((index + 1))
  [ "$index" -gt 1 ] || set --
  [ "$index" -eq "$count" ] || set -- "$@" "$argument"
done

output=$("$program" "$@")
printf '%s\n' "$output" | diff -u "$expected" -
echo "output matches $(basename "$expected")"
