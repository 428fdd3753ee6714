#!/usr/bin/env bash
# Makes the SQLite amalgamation (sqlite3.c, sqlite3.h) for the Windows cross build, which has no
# system SQLite: from Debian's own source package of the SQLite the Linux build links (3.40.1),
# fetched through apt from the archive (its signatures checked by apt; a private list with a
# deb-src line, so the system's lists are not touched) and pinned by the SHA-256 of its
# upstream tarball, refused on a mismatch. The amalgamation is generated from it (configure,
# make sqlite3.c: needs tcl) and lands in a cache folder outside the source tree, printed on
# stdout. Idempotent: a cache that already holds the files only prints its folder.
set -euo pipefail

version=3.40.1
sha256=aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655 # sqlite3_3.40.1.orig.tar.xz
mirror=${REFLASH_DEBIAN_MIRROR:-http://deb.debian.org/debian}

cache="${REFLASH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/reflash}"
target="$cache/sqlite-amalgamation-$version"
if [ -f "$target/sqlite3.c" ] && [ -f "$target/sqlite3.h" ]; then
  echo "$target"
  exit 0
fi

for tool in apt-get tclsh make; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fetch-sqlite: $tool is missing (tools/bootstrap.sh)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/source"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" \
  >"$work/sources.list"
apt_options=(-q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" update >&2
(cd "$work/source" && apt-get "${apt_options[@]}" source --download-only sqlite3 >&2)
tarball="$work/source/sqlite3_$version.orig.tar.xz"
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "fetch-sqlite: $(basename "$tarball") has SHA-256 $actual, expected $sha256: refused" >&2
  exit 1
fi
tar xJf "$tarball" -C "$work"
(cd "$work/sqlite3-$version" && ./configure >/dev/null && make sqlite3.c >/dev/null) >&2
mkdir -p "$cache"
staging=$(mktemp -d "$cache/.sqlite.XXXXXX")
mv "$work/sqlite3-$version/sqlite3.c" "$work/sqlite3-$version/sqlite3.h" "$staging/"
rm -rf "$target"
mv "$staging" "$target"
echo "$target"
