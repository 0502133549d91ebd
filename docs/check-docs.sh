#!/bin/sh
# gi-docgen check over the GIR: lists every symbol, parameter and return
# value without documentation. With "fatal", any finding fails the test;
# with "report", the findings are listed and the test passes.
#
# usage: check-docs.sh GI_DOCGEN CONFIG INCLUDE_DIR GIR fatal|report
set -eu
gidocgen=$1 config=$2 include_dir=$3 gir=$4 mode=$5

findings=$(mktemp)
trap 'rm -f "$findings"' EXIT

status=0
"$gidocgen" check --add-include-path="$include_dir" --config="$config" "$gir" >"$findings" 2>&1 || status=$?
# The log's colours and its informational lines carry nothing here.
sed -i 's/\x1b\[[0-9;]*m//g; /^INFO: /d' "$findings"
count=$(grep -c '^WARNING: ' "$findings" || true)
cat "$findings"

if [ "$count" -eq 0 ]; then
  # A failure that reported no finding is gi-docgen's own.
  [ "$status" -eq 0 ] || exit 1
  echo "gi-docgen check: everything documented"
  exit 0
fi
echo "gi-docgen check: $count findings"
[ "$mode" = report ] || exit 1
