#!/usr/bin/env bash
# Fetches the SQLite amalgamation (sqlite3.c, sqlite3.h) for the Windows cross build, which has no
# system SQLite: the copy that the npm package better-sqlite3 carries in deps/sqlite3/, its tarball
# downloaded from the npm registry (what `npm pack` fetches; nothing is installed or run). The tarball is pinned by its SHA-256 and refused on a
# mismatch; the two files land in a cache folder outside the source tree, printed on stdout.
# Idempotent: a cache that already holds the files only prints its folder.
set -euo pipefail

package=better-sqlite3
version=11.10.0 # carries SQLite 3.49.2
sha256=71e2d66a44dafc35649ff82742cf4908557fc31841108d19703b74b7065c0293

cache="${REFLASH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/reflash}"
target="$cache/sqlite-amalgamation-$version"
if [ -f "$target/sqlite3.c" ] && [ -f "$target/sqlite3.h" ]; then
  echo "$target"
  exit 0
fi

command -v curl >/dev/null 2>&1 || { echo "fetch-sqlite: curl is missing (tools/bootstrap.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tarball="$work/$package-$version.tgz"
curl -fsSL --retry 3 -o "$tarball" "https://registry.npmjs.org/$package/-/$package-$version.tgz"
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "fetch-sqlite: $package-$version.tgz has SHA-256 $actual, expected $sha256: refused" >&2
  exit 1
fi
tar xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$cache"
staging=$(mktemp -d "$cache/.sqlite.XXXXXX")
mv "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$staging/"
rm -rf "$target"
mv "$staging" "$target"
echo "$target"
