#!/usr/bin/env bash
# tools/check-reproducible.sh --compare on small folders of packages made here, a few seconds:
# the same release passes; a zip whose entries' times differ, a .deb whose compressed changelog
# carries another date, an MSI of another package code, an artifact made by one build only, a
# folder without SHA256SUMS fail, each with the artifact named and (for the zip, the .deb and
# the MSI) what differs in it shown.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}

# A zip of one text file, its entry dated $2 (YYYY-MM-DD).
make_zip() { # file date
    python3 - "$1" "$2" <<'EOF'
import sys, zipfile
y, m, d = map(int, sys.argv[2].split("-"))
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("reflash/README.txt", (y, m, d, 12, 0, 0)), "Reflash\r\n")
EOF
}
# A .deb whose changelog.gz holds the date $2 (text of a day).
make_deb() { # file date
    local tree=$work/deb-tree
    rm -rf "$tree"
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/reflash-cli"
    printf 'Package: reflash-cli\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: A <a@b.example>\nDescription: test\n' \
        >"$tree/DEBIAN/control"
    printf 'reflash (1.0.0) stable; urgency=medium\n\n -- A <a@b.example>  %s\n' "$2" |
        gzip -9n >"$tree/usr/share/doc/reflash-cli/changelog.gz"
    SOURCE_DATE_EPOCH=1767225600 dpkg-deb -Zgzip --root-owner-group --build "$tree" "$1" >/dev/null
}
# An MSI of nothing but its summary information, of the package code $2.
make_msi() { # file package-code
    msibuild "$1" -s "Reflash 1.0.0 Installer" Zelvant "x64;1033" "$2"
}
# A folder of packages $1 with SHA256SUMS over what it holds.
sums() { (cd "$1" && shopt -s nullglob && sha256sum -- *.zip *.deb *.msi >SHA256SUMS); }

release() { # folder zip-date changelog-date
    mkdir -p "$1"
    make_zip "$1/reflash-1.0.0-win64.zip" "$2"
    make_deb "$1/reflash-cli_1.0.0_amd64.deb" "$3"
    sums "$1"
}
compare() { bash tools/check-reproducible.sh --compare "$@" >"$work/out" 2>&1; }
fails() { ! "$@"; }
says() { grep -qF -- "$1" "$work/out" || { cat "$work/out"; return 1; }; }

release "$work/a" 2027-01-02 "Sat, 02 Jan 2027 21:10:07 +0000"
release "$work/same" 2027-01-02 "Sat, 02 Jan 2027 21:10:07 +0000"
check "the same release: reproducible" compare "$work/a" "$work/same"

release "$work/zip-time" 2027-01-03 "Sat, 02 Jan 2027 21:10:07 +0000"
check "a zip entry's time differs: not reproducible" fails compare "$work/a" "$work/zip-time"
check "  the zip is named, the deb is not" \
    bash -c 'grep -q "== reflash-1.0.0-win64.zip differs" "$1" && ! grep -q "== reflash-cli.*differs" "$1"' \
    _ "$work/out"
check "  the entry's times are shown" says "Modified = 2027-01-03"

release "$work/changelog" 2027-01-02 "Sun, 03 Jan 2027 09:00:00 +0000"
check "a changelog's date differs: not reproducible" fails compare "$work/a" "$work/changelog"
check "  the .deb's changelog is shown, uncompressed" \
    says "-- A <a@b.example>  Sun, 03 Jan 2027 09:00:00 +0000"

cp -a "$work/a" "$work/msi-a"
cp -a "$work/a" "$work/msi-b"
make_msi "$work/msi-a/reflash-1.0.0-win64.msi" "{2887B668-C286-4DB6-8E4A-5E168C6ABEA8}"
make_msi "$work/msi-b/reflash-1.0.0-win64.msi" "{B7C1D49C-1FEC-532F-A970-F6B16810830B}"
sums "$work/msi-a"
sums "$work/msi-b"
check "an MSI's package code differs: not reproducible" fails compare "$work/msi-a" "$work/msi-b"
check "  the MSI is named, its summary's revision number shown" bash -c \
    'grep -q "== reflash-1.0.0-win64.msi differs" "$1" &&
     grep -qF "summary-information.txt differs" "$1" &&
     grep -qF "{B7C1D49C-1FEC-532F-A970-F6B16810830B}" "$1"' _ "$work/out"

cp -a "$work/a" "$work/more"
cp "$work/more/reflash-1.0.0-win64.zip" "$work/more/reflash-1.0.2-win64.zip"
sums "$work/more"
check "an artifact of one build only: not reproducible" fails compare "$work/a" "$work/more"
check "  it is named" says "== reflash-1.0.2-win64.zip: in one build only"

mkdir -p "$work/empty"
check "no SHA256SUMS: a failure" fails compare "$work/a" "$work/empty"

if [ "$failures" -gt 0 ]; then
    echo "check-reproducible: $failures check(s) failed"
    exit 1
fi
echo "check-reproducible: all checks passed"
