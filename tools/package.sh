#!/usr/bin/env bash
# Builds every release artifact into build/packages/:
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
out=$PWD/build/packages
mkdir -p "$out"

# Builds the release's programs of one preset and packs them; the packages go to build/packages.
# Arguments after the preset go to its configure step.
pack() {
    local preset=$1
    shift
    cmake --preset "$preset" "$@" >/dev/null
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
# Debian's hardening and build flags, from dpkg-buildflags (hardening=+all adds bindnow to its
# defaults, as many a package's debian/rules asks). A tree of its own, so that the demo and test
# trees (linux-release) keep their flags; set at every configure, so that the packages never
# take flags left in the cache by hand.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
deb_cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
deb_ldflags=$(dpkg-buildflags --get LDFLAGS)
pack linux-package -DCMAKE_CXX_FLAGS="$deb_cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$deb_ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$deb_ldflags"
# The Debian packages' Maintainer and Homepage: the cache's values, set once with
# cmake --preset linux-package -DREFLASH_PACKAGE_CONTACT="Name <address>" -DREFLASH_HOMEPAGE=URL.
# The defaults are placeholders (the reserved domain .example): a release made with them says so.
cache_value() { cmake -N -L build/linux-package 2>/dev/null | sed -n "s/^$1:STRING=//p"; }
for field in Maintainer:REFLASH_PACKAGE_CONTACT Homepage:REFLASH_HOMEPAGE; do
    value=$(cache_value "${field#*:}")
    if printf '%s\n' "$value" | grep -Eq '\.example([/:>]|$)'; then
        echo "package.sh: warning: the Debian packages' ${field%%:*} is the placeholder" \
            "\"$value\" (cmake --preset linux-package -D${field#*:}=...)" >&2
    fi
done

source build/linux-package/package-tests.env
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
    --product "$REFLASH_PRODUCT_NAME" --homepage "$(cache_value REFLASH_HOMEPAGE)"
