#!/bin/sh
# Compares the dynamic symbols a shared library defines with the list of
# functions it is meant to export, both ways. Any extra name (a local
# helper, a C++-mangled template instance) or any missing one fails. With a
# fourth argument, the Debian symbols file must name the same functions, so
# that a package built from the tree records every one with its version.
set -eu
nm=$1 library=$2 expected=$3 debian_symbols=${4:-}

actual=$(mktemp)
wanted=$(mktemp)
trap 'rm -f "$actual" "$wanted"' EXIT

"$nm" -D --defined-only "$library" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$actual"
grep -v '^#' "$expected" | sed '/^$/d' | sort -u >"$wanted"

extra=$(comm -13 "$wanted" "$actual")
missing=$(comm -23 "$wanted" "$actual")
[ -z "$extra" ] || printf 'exported but not in the list:\n%s\n' "$extra"
[ -z "$missing" ] || printf 'in the list but not exported:\n%s\n' "$missing"
[ -z "$extra" ] && [ -z "$missing" ] || exit 1

# Nothing from the C++ runtime either: a C program would load libstdc++
# for it, a megabyte more in every process.
runtime=$("$nm" -D --undefined-only "$library" | grep -E '@(CXXABI|GLIBCXX)_' || true)
[ -z "$runtime" ] || { printf 'needs the C++ runtime:\n%s\n' "$runtime"; exit 1; }
if [ -n "$debian_symbols" ]; then
  packaged=$(sed -n 's/^ \([a-z_0-9]*\)@Base .*/\1/p' "$debian_symbols" | sort -u | comm -3 "$wanted" - || true)
  [ -z "$packaged" ] || { printf 'listed here or in %s only:\n%s\n' "$debian_symbols" "$packaged"; exit 1; }
fi
echo "$(wc -l <"$actual") symbols, exactly the listed ones"
