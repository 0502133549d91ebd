#!/bin/sh
# Runs each PROGRAM (a command, split on blanks) with --help and with an
# option it does not know, each in an empty directory of its own: --help
# must print a usage and succeed, the unknown option must fail, and
# neither may leave a file behind.
#
# usage: check-options.sh PROGRAM...
set -u
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for program in "$@"; do
  name=$(basename "${program##* }")
  for option in --help --no-such-option; do
    dir="$scratch/$name$option"
    mkdir "$dir"
    # shellcheck disable=SC2086 # the command is split on purpose
    output=$(cd "$dir" && $program $option 2>&1 </dev/null)
    rc=$?
    left=$(ls -A "$dir")
    if [ "$option" = --help ] && { [ "$rc" -ne 0 ] || ! printf '%s\n' "$output" | grep -qi usage; }; then
      echo "FAIL $name --help: exit $rc, no usage: $output" | head -5
      status=1
    elif [ "$option" != --help ] && [ "$rc" -eq 0 ]; then
      echo "FAIL $name $option: accepted"
      status=1
    elif [ -n "$left" ]; then
      echo "FAIL $name $option: left $left"
      status=1
    else
      echo "ok $name $option (exit $rc)"
    fi
  done
done
exit "$status"
