#!/bin/sh
# Runs a program and compares what it prints with the expected text.
set -eu
program=$1 expected=$2

output=$("$program")
printf '%s\n' "$output" | diff -u "$expected" -
echo "output matches $(basename "$expected")"
