#!/usr/bin/env bash
# Builds every release artifact into build/packages/, emptied first (only this run's release is
# in it):
#   reflash-<version>-win64-setup.exe   Windows installer (NSIS)
#   reflash-<version>-win64.msi         Windows installer (MSI, for deployment tools)
#   reflash-<version>-win64.zip         Windows, portable
#   reflash-cli_<version>_amd64.deb     Debian package of reflash-cli (no Qt)
#   reflash_<version>_amd64.deb         Debian package of the window (depends on reflash-cli)
#   <artifact>.spdx.json                its bill of materials (SPDX 2.3), one per artifact
#   SHA256SUMS                          the checksums of all of them (sha256sum -c SHA256SUMS)
# from the windows build tree (the one the test command builds) and the linux-package one (the
# Linux release built with Debian's compiler and linker flags), with CPack. Does its own set-up
# on a fresh machine.
#
# Reproducible: every artifact is the same, byte for byte, from any folder the commit is built in
# (tools/check-reproducible.sh checks it); the times they hold are the commit's
# (SOURCE_DATE_EPOCH, cmake/Reproducible.cmake).
#
# The contact (Maintainer of the .debs, the Windows entries' contact) and the homepage of every
# package, the same in both trees:
#   tools/package.sh [--contact "Name <address>"] [--homepage URL]
# or REFLASH_PACKAGE_CONTACT and REFLASH_HOMEPAGE in the environment. Given, they are set in both
# trees' caches; not given, both trees keep what their caches hold (the defaults of
# packaging/CMakeLists.txt, placeholders about which this script warns), and must agree.
#
# Signing: given a code-signing certificate and its key, the Windows programs are signed before
# they are packed, then the setup and the MSI (Authenticode, osslsigncode):
#   tools/package.sh [--sign-cert FILE --sign-key FILE [--sign-pass-file FILE]]
# or the same in the environment: REFLASH_SIGN_CERT, REFLASH_SIGN_KEY, REFLASH_SIGN_PASS_FILE
# (a file holding the key's password; the password itself is given nowhere else), and
# REFLASH_SIGN_TIMESTAMP_URL (an RFC 3161 time-stamping server, optional).
#
# Last, tools/publish.sh: the winget manifest (winget/), and with an OpenPGP key the signature
# SHA256SUMS.asc and the signed apt repository (apt/) with its public key:
#   tools/package.sh [--gpg-key FILE [--gpg-pass-file FILE]]
# or REFLASH_GPG_KEY, REFLASH_GPG_PASS_FILE (the key's passphrase, read from that file only);
# REFLASH_DOWNLOAD_URL: where the winget manifest says the installers are downloaded from.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n 's/^#   \(tools\/package.sh.*\)/usage: \1/p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
    --sign-cert) [ $# -ge 2 ] || usage; export REFLASH_SIGN_CERT=$2; shift 2 ;;
    --sign-key) [ $# -ge 2 ] || usage; export REFLASH_SIGN_KEY=$2; shift 2 ;;
    --sign-pass-file) [ $# -ge 2 ] || usage; export REFLASH_SIGN_PASS_FILE=$2; shift 2 ;;
    --gpg-key) [ $# -ge 2 ] || usage; export REFLASH_GPG_KEY=$2; shift 2 ;;
    --gpg-pass-file) [ $# -ge 2 ] || usage; export REFLASH_GPG_PASS_FILE=$2; shift 2 ;;
    --contact) [ $# -ge 2 ] || usage; export REFLASH_PACKAGE_CONTACT=$2; shift 2 ;;
    --homepage) [ $# -ge 2 ] || usage; export REFLASH_HOMEPAGE=$2; shift 2 ;;
    *) usage ;;
    esac
done
# Relative paths still name the same files when cpack runs in the build tree.
for var in REFLASH_SIGN_CERT REFLASH_SIGN_KEY REFLASH_SIGN_PASS_FILE REFLASH_GPG_KEY REFLASH_GPG_PASS_FILE; do
    if [ -n "${!var:-}" ]; then
        [ -f "${!var}" ] || { echo "package.sh: $var: no file ${!var}" >&2; exit 1; }
        export "$var=$(realpath "${!var}")"
    fi
done
if [ -n "${REFLASH_SIGN_CERT:-}" ]; then
    [ -n "${REFLASH_SIGN_KEY:-}" ] || { echo "package.sh: a certificate without its key (--sign-key)" >&2; exit 1; }
fi

source tools/env.sh
bash tools/bootstrap.sh

jobs=$(nproc)
# A clean folder per run: SHA256SUMS and the bills cover this run's release and nothing older.
out=$PWD/build/packages
rm -rf "$out"
mkdir -p "$out"
# The zip stores local times: the same in every time zone.
export TZ=UTC

# The contact and the homepage, the same values for both trees (see the top).
package_ids=()
for var in REFLASH_PACKAGE_CONTACT REFLASH_HOMEPAGE; do
    if [ -n "${!var:-}" ]; then package_ids+=("-D$var=${!var}"); fi
done
# Debian's hardening and build flags, from dpkg-buildflags (hardening=+all adds bindnow to its
# defaults, as many a package's debian/rules asks). A tree of its own, so that the demo and test
# trees (linux-release) keep their flags; set at every configure, so that the packages never
# take flags left in the cache by hand.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
deb_cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
deb_ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset windows "${package_ids[@]}" >/dev/null
cmake --preset linux-package "${package_ids[@]}" -DCMAKE_CXX_FLAGS="$deb_cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$deb_ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$deb_ldflags" >/dev/null

cache_value() { cmake -N -L "build/$1" 2>/dev/null | sed -n "s/^$2:STRING=//p"; }
for var in REFLASH_PACKAGE_CONTACT REFLASH_HOMEPAGE; do
    windows=$(cache_value windows "$var")
    linux=$(cache_value linux-package "$var")
    if [ "$windows" != "$linux" ]; then
        echo "package.sh: $var is \"$windows\" in build/windows and \"$linux\" in" \
            "build/linux-package: give it once (--contact, --homepage or the environment)" >&2
        exit 1
    fi
    # The defaults are placeholders (the reserved domain .example): a release made with them says so.
    if printf '%s\n' "$windows" | grep -Eq '\.example([/:>]|$)'; then
        echo "package.sh: warning: $var is the placeholder \"$windows\" in every package" \
            "(tools/package.sh --contact or --homepage, or $var in the environment)" >&2
    fi
done

# The commit's time, for what the tools below stamp (the bills' creation time); both trees have
# it from the same commit (cmake/Reproducible.cmake).
windows_epoch=$(sed -n "s/^REFLASH_SOURCE_DATE_EPOCH='\(.*\)'$/\1/p" build/windows/package-tests.env)
source build/linux-package/package-tests.env
if [ "$windows_epoch" != "$REFLASH_SOURCE_DATE_EPOCH" ]; then
    echo "package.sh: the trees have two times ($windows_epoch, $REFLASH_SOURCE_DATE_EPOCH)" >&2
    exit 1
fi
export SOURCE_DATE_EPOCH=$REFLASH_SOURCE_DATE_EPOCH

# Builds the release's programs of one configured preset and packs them into build/packages.
pack() {
    local preset=$1
    cmake --build --preset "$preset" --target reflash_release -j "$jobs"
    local work=$PWD/build/$preset/cpack
    rm -rf "$work"
    (cd "build/$preset" && cpack -B "$work") >"build/$preset/cpack.log" 2>&1 || {
        cat "build/$preset/cpack.log"
        echo "package.sh: cpack failed for $preset"
        return 1
    }
    find "$work" -maxdepth 1 -type f \( -name '*.exe' -o -name '*.msi' -o -name '*.zip' -o -name '*.deb' \) \
        -exec cp -f {} "$out/" \;
}

echo "== Windows: installers (NSIS, MSI) and portable zip"
if [ -n "${REFLASH_SIGN_CERT:-}" ]; then
    echo "== signing the Windows programs, the setup and the MSI with $REFLASH_SIGN_CERT"
else
    echo "package.sh: no signing certificate given (--sign-cert or REFLASH_SIGN_CERT): the Windows programs, setup and MSI are not signed"
fi
pack windows
echo "== Linux: Debian packages"
pack linux-package

echo "== packages of reflash $REFLASH_VERSION in build/packages:"
ls -l "$out/reflash-$REFLASH_VERSION-win64-setup.exe" "$out/reflash-$REFLASH_VERSION-win64.msi" \
    "$out/reflash-$REFLASH_VERSION-win64.zip" \
    "$out/reflash-cli_${REFLASH_VERSION}_amd64.deb" "$out/reflash_${REFLASH_VERSION}_amd64.deb"

# The last step, once every artifact is made (and signed): a bill of materials beside each
# artifact of build/packages (tools/sbom.py), then SHA256SUMS over the artifacts and the bills.
echo "== bills of materials and checksums"
python3 tools/sbom.py --packages "$out" --linux-build build/linux-package \
    --windows-build build/windows --vendor "$REFLASH_VENDOR" --version "$REFLASH_VERSION"
(
    cd "$out"
    shopt -s nullglob
    sums=(*.deb *.zip *.exe *.msi *.spdx.json)
    sha256sum -- "${sums[@]}" >SHA256SUMS.tmp
    mv SHA256SUMS.tmp SHA256SUMS
)
echo "SHA256SUMS: $(grep -c '' "$out/SHA256SUMS") files"

# The ways IT installs the release from (tools/publish.sh): the winget manifest of the setup and
# the MSI, and with an OpenPGP key SHA256SUMS.asc and the signed apt repository.
echo "== winget manifest, OpenPGP signature and apt repository"
bash tools/publish.sh --packages "$out" --version "$REFLASH_VERSION" --vendor "$REFLASH_VENDOR" \
    --product "$REFLASH_PRODUCT_NAME" --homepage "$(cache_value linux-package REFLASH_HOMEPAGE)"
