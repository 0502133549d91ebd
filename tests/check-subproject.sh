#!/bin/sh
# Builds tests/subproject, a project that pulls this source tree in with
# subproject(), in a scratch directory, and runs its test.
#
# usage: check-subproject.sh MESON SOURCE_ROOT
set -eu
meson=$1 source=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cp "$source/tests/subproject/meson.build" "$source/tests/subproject/consumer.c" "$scratch/"
mkdir "$scratch/subprojects"
ln -s "$source" "$scratch/subprojects/morvek-sqlite"

"$meson" setup "$scratch/build" "$scratch" >"$scratch/setup.log" || { cat "$scratch/setup.log"; exit 1; }
"$meson" compile -C "$scratch/build"
"$meson" test -C "$scratch/build" --print-errorlogs
"$scratch/build/consumer"
