#!/usr/bin/env bash
# The Debian packages reflash-cli and reflash (build/packages/, from tools/package.sh):
#   - lintian --pedantic -I reports nothing that the packages' overrides do not explain;
#   - in a fresh Debian 12 root (debootstrap, minimal base, udev installed but not running, plus
#     the X tools the test drives the window with), reflash-cli installs alone, without Qt, then
#     reflash with it, with apt-get, their dependencies resolved from the archive alone; they
#     run the reset, upgrade to a bumped version (packed here with cpack -D) and are purged
#     without leftovers, quietly where udev does not run; then reflash-cli installs from the apt
#     repository tools/publish.sh makes (signed with a throwaway key, added with signed-by) and
#     upgrades from the next version's: tests/packaging/debian/in-fresh-root.sh.
# The base root is made once and kept in build/package-test-root/ (a few minutes the first
# time); each run starts from a fresh copy of it. Needs root and the Debian archive.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build/linux-package
source "$build/package-tests.env"
debs=()
for package in reflash-cli reflash; do
    debs+=("$PWD/build/packages/${package}_${REFLASH_VERSION}_amd64.deb")
    [ -f "${debs[-1]}" ] || { echo "missing ${debs[-1]}: run tools/package.sh"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "the Debian package test needs root (debootstrap, chroot)"; exit 1; }
start=$SECONDS
failures=0

echo "== lintian --pedantic -I"
lintian_rc=0
lintian_out=$(lintian --pedantic -I --fail-on error,warning,info,pedantic "${debs[@]}" 2>&1) ||
    lintian_rc=$?
echo "$lintian_out" | grep -v 'running with root privileges' | sed 's/^/      /' || true
if [ "$lintian_rc" -eq 0 ]; then
    echo "ok    lintian: no tag that the overrides do not explain"
else
    echo "FAIL  lintian"
    failures=$((failures + 1))
fi

# The same packages with the next version, for the upgrade.
bumped=$(echo "$REFLASH_VERSION" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
rm -rf "$build/cpack-bumped"
(cd "$build" && cpack -G DEB -D CPACK_PACKAGE_VERSION="$bumped" -B "$build/cpack-bumped" \
    >"$build/cpack-bumped.log" 2>&1) || {
    cat "$build/cpack-bumped.log"
    echo "FAIL  cannot pack version $bumped"
    exit 1
}

# The apt repositories the root installs from (tools/publish.sh): this version's and the bumped
# one's, signed with a throwaway key, and this version's signed with another key.
repos=$build/apt-repositories
rm -rf "$repos"
mkdir -p "$repos/keys"
chmod 700 "$repos/keys"
for name in release other; do
    GNUPGHOME=$repos/keys gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
        --quick-gen-key "$name <$name@reflash.example>" ed25519 sign 1d 2>/dev/null
    GNUPGHOME=$repos/keys gpg --batch --armor --export-secret-keys "$name@reflash.example" \
        >"$repos/$name.key"
done
GNUPGHOME=$repos/keys gpgconf --kill all
make_repository() { # make_repository NAME KEY DEB...
    local name=$1 key=$2
    shift 2
    mkdir -p "$repos/$name"
    cp "$@" "$repos/$name/"
    bash tools/publish.sh --packages "$repos/$name" --version "$REFLASH_VERSION" \
        --vendor "$REFLASH_VENDOR" --product "$REFLASH_PRODUCT_NAME" \
        --homepage https://reflash.example --gpg-key "$repos/$key.key" >"$repos/$name.log" 2>&1 || {
        cat "$repos/$name.log"
        echo "FAIL  cannot make the apt repository $name"
        exit 1
    }
}
make_repository 1 release "${debs[@]}"
make_repository 2 release "$build/cpack-bumped/"*.deb
make_repository other other "${debs[@]}"

cache=$PWD/build/package-test-root
# What the test needs in the root: udev (installed, not running, as in a chroot or a
# container), the X server and the tools that click and read.
tools="udev xvfb xauth x11-utils xdotool xclip"
base=$cache/base-bookworm-$(echo "$tools" | md5sum | cut -c1-8).tar
root=$cache/root
mkdir -p "$cache/apt-archives/partial"

unmount_root() {
    local m
    # Deepest first.
    awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r m; do umount -l "$m" 2>/dev/null || true; done
}
remove_root() {
    unmount_root
    if awk -v r="$root/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "cannot unmount everything under $root"
        return 1
    fi
    rm -rf --one-file-system "$root"
}
mount_root() {
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    # Downloaded packages are kept between runs.
    mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
}
in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
trap 'unmount_root' EXIT

if [ ! -f "$base" ]; then
    echo "== making the base root (debootstrap bookworm, minbase, and $tools); kept in $base"
    t=$SECONDS
    # This machine's Debian mirror (either form of apt's sources), else Debian's own.
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' | head -1) || true
    [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null) || true
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    # A base root made for another list of tools is of no further use.
    rm -f "$cache"/base-bookworm-*.tar "$cache"/base-bookworm-*.tar.part
    remove_root
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
        tail -20 "$cache/debootstrap.log"
        echo "debootstrap failed: $cache/debootstrap.log"
        exit 1
    }
    mount_root
    in_root bash -c "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq &&
        apt-get install -y -qq --no-install-recommends $tools >/dev/null && apt-get clean" || {
        echo "cannot install $tools into the base root"
        exit 1
    }
    unmount_root
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
    echo "      ($((SECONDS - t)) s)"
fi

echo "== a fresh root from $(basename "$base")"
remove_root
mkdir -p "$root"
tar -C "$root" -xf "$base"
mount_root
mkdir -p "$root/tmp/package-test"
cp "${debs[@]}" "$build/cpack-bumped/"*.deb "$REFLASH_DROPIN" tests/packaging/debian/in-fresh-root.sh \
    "$root/tmp/package-test/"
# The window's closer, for the run by an unprivileged user.
cp tests/packaging/debian/close-window.pl "$root/tmp/package-test/"
cp -r "$repos/1/apt" "$root/tmp/package-test/apt-1"
cp -r "$repos/2/apt" "$root/tmp/package-test/apt-2"
cp -r "$repos/other/apt" "$root/tmp/package-test/apt-other"
cp "$repos/1/reflash-archive-keyring.asc" "$root/tmp/package-test/"
printf 'REFLASH_VERSION=%q\nREFLASH_BUMPED=%q\n' "$REFLASH_VERSION" "$bumped" \
    >"$root/tmp/package-test/tests.env"
rc=0
in_root bash /tmp/package-test/in-fresh-root.sh || rc=$?
[ "$rc" -eq 0 ] || failures=$((failures + 1))
unmount_root
remove_root

echo "debian package tests: $((SECONDS - start)) s"
[ "$failures" -eq 0 ] || { echo "debian packages: FAILED"; exit 1; }
echo "debian packages: all checks passed"
