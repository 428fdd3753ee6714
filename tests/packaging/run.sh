#!/usr/bin/env bash
# The package tests, from the test command: builds the packages (tools/package.sh), then
# installs, runs, upgrades and removes them: the Windows installer and zip under wine
# (windows-packages-test.sh), the MSI under wine's msiexec (windows-msi-test.sh), the signing
# of the Windows release with a test certificate (windows-signing-test.sh), the OpenPGP
# signatures of SHA256SUMS and the apt repository (openpgp-signing-test.sh), the Debian packages
# in a fresh Debian 12 root
# (debian-package-test.sh, root and the Debian archive needed); with REFLASH_CHECK_REPRODUCIBLE=1
# also the release built a second time in another folder, byte for byte the same
# (tools/check-reproducible.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/env.sh
start=$SECONDS

bash tools/package.sh
# What the tests bring to the installed programs: the drop-in library and the Windows driver.
cmake --build --preset windows --target reflash_reset_driver ftd2xx_dropin -j "$(nproc)" >/dev/null
cmake --build --preset linux-package --target ftd2xx_dropin -j "$(nproc)" >/dev/null

rc=0
bash tests/packaging/release-files-test.sh || rc=1 # SHA256SUMS, the bills of materials, winget
t=$SECONDS
bash tests/packaging/openpgp-signing-test.sh || rc=1 # SHA256SUMS.asc and the apt repository's
echo "(openpgp signing: $((SECONDS - t)) s)"
# Reproducibility: the comparison on small packages made by the test, always (a second); the
# whole release built again in another folder and compared only when asked, as it doubles the
# release's build (some three minutes on 3 cores): REFLASH_CHECK_REPRODUCIBLE=1.
bash tests/packaging/check-reproducible-test.sh || rc=1
if [ "${REFLASH_CHECK_REPRODUCIBLE:-0}" = 1 ]; then
    t=$SECONDS
    bash tools/check-reproducible.sh --reuse || rc=1
    echo "(reproducible release: $((SECONDS - t)) s)"
fi
t=$SECONDS
with_display bash tests/packaging/windows-packages-test.sh || rc=1
echo "(windows packages: $((SECONDS - t)) s)"
t=$SECONDS
with_display bash tests/packaging/windows-msi-test.sh || rc=1
echo "(windows msi: $((SECONDS - t)) s)"
t=$SECONDS
bash tests/packaging/windows-signing-test.sh || rc=1
echo "(windows signing: $((SECONDS - t)) s)"
t=$SECONDS
bash tests/packaging/debian-package-test.sh || rc=1
echo "(debian packages: $((SECONDS - t)) s)"

echo "package tests: $((SECONDS - start)) s in all"
exit "$rc"
