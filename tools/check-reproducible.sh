#!/usr/bin/env bash
# Checks that the release is reproducible: every artifact and bill of build/packages is the same,
# byte for byte, when the same sources are built in another folder.
#   tools/check-reproducible.sh [--reuse]
# builds the release (tools/package.sh) here, unless --reuse takes build/packages as it is (the
# package tests call it so, right after tools/package.sh), then a second time from a copy of
# this tree (its commit and any change not yet committed) in a temporary folder of another
# name and length, with its own build trees, and compares the two SHA256SUMS.
#   tools/check-reproducible.sh --compare FIRST SECOND
# only compares two folders of packages.
# On a difference it names each artifact that differs and shows how: diffoscope's report when
# it is installed, else the differing members and, for programs, their PE or ELF headers.
# A second build takes some four minutes on 3 cores (both platforms, from nothing).
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n 's/^#   \(tools\/check-reproducible.sh.*\)/usage: \1/p' "$0" >&2; exit 2; }

# Unpacks the artifact $1 into the folder $2 (made here), each member as a file.
unpack() {
    mkdir -p "$2"
    case $1 in
    *.deb)
        dpkg-deb -x "$1" "$2/data"
        dpkg-deb -e "$1" "$2/control"
        # What the tar members say of themselves (times, owners, modes), as a file to compare.
        dpkg-deb --fsys-tarfile "$1" | tar tv --full-time >"$2/data.list"
        ;;
    *.msi)
        msiextract -C "$2" "$1" >/dev/null 2>&1 || true
        # The package's own record: its summary information (codes, times) and properties.
        msiinfo suminfo "$1" >"$2/summary-information.txt" 2>&1 || true
        msiinfo export "$1" Property >"$2/Property.idt" 2>&1 || true
        ;;
    *.zip | *.exe) 7z x -y -o"$2" "$1" >/dev/null 2>&1 || true ;;
    esac
    case $1 in
    # The members' own record (times, attributes, sizes), the lines naming the artifact left out.
    *.zip | *.exe | *.msi) 7z l -slt "$1" 2>/dev/null | grep -vF -- "$1" >"$2.7z-list" || true ;;
    esac
}

# How the artifacts $1 and $2 differ, for a person to read (a report: no step of it fails the
# check, which has failed already).
explain() (
    set +e
    first=$1
    second=$2
    if command -v diffoscope >/dev/null; then
        diffoscope --text - "$first" "$second" | head -n 200 || true
        return
    fi
    echo "   $(cmp -l "$first" "$second" 2>/dev/null | wc -l) bytes differ"
    case $(file -b "$first") in
    *text* | *JSON*)
        diff "$first" "$second" | sed 's/^/   /' | head -n 20
        return
        ;;
    esac
    work=$(mktemp -d)
    unpack "$first" "$work/1"
    unpack "$second" "$work/2"
    [ ! -f "$work/1.7z-list" ] || diff "$work/1.7z-list" "$work/2.7z-list" | sed 's/^/   /' | head -n 40
    (cd "$work/1" && find . -type f | sort) >"$work/files"
    while IFS= read -r member; do
        [ -f "$work/2/$member" ] || { echo "   only in the first: ${member#./}"; continue; }
        cmp -s "$work/1/$member" "$work/2/$member" && continue
        echo "   ${member#./} differs:"
        case $(file -b "$work/1/$member") in
        PE32*)
            diff <(x86_64-w64-mingw32-objdump -x "$work/1/$member" | head -n 60) \
                <(x86_64-w64-mingw32-objdump -x "$work/2/$member" | head -n 60) | sed 's/^/     /' | head -n 20
            ;;
        ELF*)
            diff <(readelf -h -n -S "$work/1/$member") <(readelf -h -n -S "$work/2/$member") \
                | sed 's/^/     /' | head -n 20
            ;;
        *gzip*)
            diff <(gzip -dc "$work/1/$member") <(gzip -dc "$work/2/$member") | sed 's/^/     /' | head -n 20
            ;;
        *text* | *JSON*)
            diff "$work/1/$member" "$work/2/$member" | sed 's/^/     /' | head -n 20
            ;;
        *) echo "     $(cmp -l "$work/1/$member" "$work/2/$member" 2>/dev/null | wc -l) bytes differ" ;;
        esac
    done <"$work/files"
    (cd "$work/2" && find . -type f | sort) | comm -13 "$work/files" - | sed 's/^\.\//   only in the second: /'
    rm -rf "$work"
)

# Compares the packages folders $1 and $2 through their SHA256SUMS; 0 when they are the same.
compare() {
    local first=$1 second=$2 name
    for folder in "$first" "$second"; do
        [ -f "$folder/SHA256SUMS" ] || { echo "check-reproducible: no $folder/SHA256SUMS" >&2; return 1; }
    done
    if cmp -s "$first/SHA256SUMS" "$second/SHA256SUMS"; then
        echo "reproducible: the $(grep -c '' "$first/SHA256SUMS") files of SHA256SUMS are the same in both builds"
        return 0
    fi
    echo "NOT reproducible: SHA256SUMS differ"
    diff "$first/SHA256SUMS" "$second/SHA256SUMS" | sed 's/^/   /' || true
    for name in $( (sed -E 's/^[0-9a-f]{64} [ *]//' "$first/SHA256SUMS"
        sed -E 's/^[0-9a-f]{64} [ *]//' "$second/SHA256SUMS") | sort -u); do
        if [ ! -f "$first/$name" ] || [ ! -f "$second/$name" ]; then
            echo "== $name: in one build only"
        elif ! cmp -s "$first/$name" "$second/$name"; then
            echo "== $name differs"
            explain "$first/$name" "$second/$name"
        fi
    done
    return 1
}

reuse=0
case ${1:-} in
--compare)
    [ $# = 3 ] || usage
    cd "$caller"
    compare "$2" "$3"
    exit
    ;;
--reuse) [ $# = 1 ] || usage; reuse=1 ;;
"") ;;
*) usage ;;
esac

start=$SECONDS
if [ "$reuse" = 0 ] || [ ! -f build/packages/SHA256SUMS ]; then
    echo "== the release, built here"
    bash tools/package.sh
fi

# The copy: a clone of this tree's commit (sharing its objects), with the tree's uncommitted
# changes over it, so that both builds have the same sources, commit and time.
work=$(mktemp -d /tmp/reflash-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
copy=$work/second-build-of-reflash
git clone -q --shared --no-checkout "$root" "$copy"
git -C "$copy" checkout -q --detach "$(git rev-parse HEAD)"
git ls-files -z --modified --others --exclude-standard | while IFS= read -r -d '' file; do
    if [ -e "$file" ]; then
        mkdir -p "$copy/$(dirname "$file")"
        cp -a "$file" "$copy/$file"
    else
        rm -f "$copy/$file"
    fi
done
echo "== the release, built again in $copy"
bash "$copy/tools/package.sh" >"$work/second-build.log" 2>&1 || {
    tail -n 40 "$work/second-build.log"
    echo "check-reproducible: the second build failed"
    exit 1
}
rc=0
compare build/packages "$copy/build/packages" || rc=1
echo "(check-reproducible: $((SECONDS - start)) s)"
exit $rc
