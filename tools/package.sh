#!/usr/bin/env bash
# Builds every release artifact into build/packages/:
#   reflash-<version>-win64-setup.exe   Windows installer (NSIS)
#   reflash-<version>-win64.msi         Windows installer (MSI, for deployment tools)
#   reflash-<version>-win64.zip         Windows, portable
#   reflash_<version>_amd64.deb         Debian package
# from the windows and linux-release build trees (the ones the test and run commands build),
# with CPack. Does its own set-up on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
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
pack windows
echo "== Linux: Debian package"
pack linux-release

source build/linux-release/package-tests.env
echo "== packages of reflash $REFLASH_VERSION in build/packages:"
ls -l "$out/reflash-$REFLASH_VERSION-win64-setup.exe" "$out/reflash-$REFLASH_VERSION-win64.msi" \
    "$out/reflash-$REFLASH_VERSION-win64.zip" \
    "$out/reflash_${REFLASH_VERSION}_amd64.deb"
