#!/bin/sh
# The release's version, as meson.build gives it, heads NEWS and
# debian/changelog alike.
#
# usage: check-version.sh VERSION NEWS CHANGELOG
set -eu
version=$1 news=$2 changelog=$3

news_version=$(sed -n '1s/^libmorveksqlite \([^ ]*\)$/\1/p' "$news")
changelog_version=$(sed -n '1s/^libmorveksqlite (\([^)-]*\)[^)]*).*/\1/p' "$changelog")

status=0
if [ "$news_version" != "$version" ]; then
  echo "NEWS begins with version '$news_version', meson.build says $version"
  status=1
fi
if [ "$changelog_version" != "$version" ]; then
  echo "debian/changelog begins with version '$changelog_version', meson.build says $version"
  status=1
fi
[ "$status" -ne 0 ] || echo "NEWS and debian/changelog name version $version"
exit "$status"
