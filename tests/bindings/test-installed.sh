#!/bin/sh
# Installs the build tree into a scratch DESTDIR, checks that everything
# went under the prefix and that the files a consumer needs are there,
# then builds consumer.c against that copy with nothing but pkg-config's
# flags and runs it.
#
# usage: test-installed.sh MESON BUILD_DIR CONSUMER_C INSTALLED_PATH...
# with $CC the C compiler command and $PREFIX the prefix, outside which
# nothing may be installed but under $ALSO_UNDER, when set. With $PYTHON, $OVERRIDES_DIR and
# $TYPELIB_DIR set it also checks that PyGObject picks up the installed
# Python overrides.
set -eu
meson=$1 build=$2 source=$3
shift 3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# meson test builds only what its tests depend on; install builds the rest.
"$meson" install -C "$build" --destdir "$stage" --quiet

status=0
# Nothing outside the prefix: a user without root installs into a prefix
# of their own.
outside=$(find "$stage" ! -type d | grep -v -e "^$stage$PREFIX/" -e "^$stage${ALSO_UNDER:-$PREFIX}/" || true)
if [ -n "$outside" ]; then
  echo "installed outside the prefix $PREFIX:"
  echo "$outside" | sed "s|^$stage||"
  status=1
fi
for path in "$@"; do
  if [ -e "$stage$path" ]; then
    echo "installed $path"
  else
    echo "missing $path"
    status=1
  fi
done
[ "$status" -eq 0 ] || exit "$status"

pc=$(find "$stage" -name morvek-sqlite-1.0.pc)
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs morvek-sqlite-1.0)
libdir=$(pkg-config --variable=libdir morvek-sqlite-1.0)
echo "pkg-config --cflags --libs morvek-sqlite-1.0: $flags" | sed "s|$stage|\$DESTDIR|g"

# shellcheck disable=SC2086 # the compiler command and the flags are split on purpose
$CC -o "$stage/consumer" "$source" $flags
LD_LIBRARY_PATH=$libdir "$stage/consumer"

if [ -n "${OVERRIDES_DIR:-}" ]; then
  site=$(dirname "$(dirname "$stage$OVERRIDES_DIR")")
  PYTHONPATH=$site GI_TYPELIB_PATH=$stage$TYPELIB_DIR LD_LIBRARY_PATH=$libdir "$PYTHON" -c '
import gi
gi.require_version("MorvekSqlite", "1.0")
from gi.repository import MorvekSqlite
db = MorvekSqlite.Database.open(":memory:", MorvekSqlite.OpenMode.READWRITE_CREATE, False)
print("installed overrides:", db.query("SELECT ?, ?", 1, b"\x00"), MorvekSqlite.Database.__module__)
assert MorvekSqlite.Database.__module__ == "gi.overrides.MorvekSqlite"
'
fi
