#!/usr/bin/env bash
# Builds every release artifact into build/packages/:
#   reflash-<version>-win64-setup.exe   Windows installer (NSIS)
#   reflash-<version>-win64.msi         Windows installer (MSI, for deployment tools)
#   reflash-<version>-win64.zip         Windows, portable
#   reflash_<version>_amd64.deb         Debian package
# from the windows and linux-release build trees (the ones the test and run commands build),
# with CPack. Does its own set-up on a fresh machine.
#
# Signing: given a code-signing certificate and its key, the Windows programs are signed before
# they are packed, then the setup and the MSI (Authenticode, osslsigncode):
#   tools/package.sh [--sign-cert FILE --sign-key FILE [--sign-pass-file FILE]]
# or the same in the environment: REFLASH_SIGN_CERT, REFLASH_SIGN_KEY, REFLASH_SIGN_PASS_FILE
# (a file holding the key's password; the password itself is given nowhere else), and
# REFLASH_SIGN_TIMESTAMP_URL (an RFC 3161 time-stamping server, optional).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n 's/^#   \(tools\/package.sh.*\)/usage: \1/p' "$0" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
    --sign-cert) [ $# -ge 2 ] || usage; export REFLASH_SIGN_CERT=$2; shift 2 ;;
    --sign-key) [ $# -ge 2 ] || usage; export REFLASH_SIGN_KEY=$2; shift 2 ;;
    --sign-pass-file) [ $# -ge 2 ] || usage; export REFLASH_SIGN_PASS_FILE=$2; shift 2 ;;
    *) usage ;;
    esac
done
# Relative paths still name the same files when cpack runs in the build tree.
for var in REFLASH_SIGN_CERT REFLASH_SIGN_KEY REFLASH_SIGN_PASS_FILE; do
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
pack() {
    local preset=$1
    cmake --preset "$preset" >/dev/null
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
echo "== Linux: Debian package"
pack linux-release

source build/linux-release/package-tests.env
echo "== packages of reflash $REFLASH_VERSION in build/packages:"
ls -l "$out/reflash-$REFLASH_VERSION-win64-setup.exe" "$out/reflash-$REFLASH_VERSION-win64.msi" \
    "$out/reflash-$REFLASH_VERSION-win64.zip" \
    "$out/reflash_${REFLASH_VERSION}_amd64.deb"
