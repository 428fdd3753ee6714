#!/usr/bin/env bash
# The OpenPGP signatures tools/publish.sh makes, with throwaway keys made here (gpg
# --quick-gen-key) on a copy of build/packages:
#   - with a key and its passphrase file: SHA256SUMS.asc, the apt repository's InRelease and
#     Release.gpg verify with gpgv against the key as this test exports it, not against another
#     key; a changed SHA256SUMS does not verify; the published public key is that key; the
#     passphrase is in no output;
#   - a wrong passphrase stops the run with nothing signed left behind;
#   - a key without a passphrase signs without a pass file;
#   - without a key: no signature, no repository (the winget manifest still made).
# A few seconds; no root needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source build/linux-package/package-tests.env
packages=$root/build/packages
[ -f "$packages/SHA256SUMS" ] || { echo "no $packages/SHA256SUMS: run tools/package.sh"; exit 1; }

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d)
export GNUPGHOME=$work/keys
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill all 2>/dev/null || true; rm -rf "$work"' EXIT

passphrase="pass-$RANDOM-$RANDOM-words"
printf '%s\n' "$passphrase" >"$work/pass.txt"
# A key: $1 its name, $2 a passphrase file or nothing; its secret key to $work/$1.key, its
# public key (binary, for gpgv) to $work/$1.gpg.
make_key() {
    local pass=()
    [ -z "$2" ] && pass=(--passphrase '') || pass=(--passphrase-file "$2")
    gpg --batch --quiet --pinentry-mode loopback "${pass[@]}" \
        --quick-gen-key "$1 <$1@reflash.example>" ed25519 sign 1d 2>/dev/null
    gpg --batch --quiet --pinentry-mode loopback "${pass[@]}" --armor \
        --export-secret-keys "$1@reflash.example" >"$work/$1.key"
    gpg --batch --export "$1@reflash.example" >"$work/$1.gpg"
}
make_key release "$work/pass.txt"
make_key other ""

# A copy of the release folder (hard links: publish.sh writes new files only).
copy() {
    rm -rf "$work/p"
    mkdir "$work/p"
    cp -l "$packages"/*.deb "$packages"/*.exe "$packages"/*.msi "$packages/SHA256SUMS" "$work/p/"
}
publish() {
    # Its own GNUPGHOME: nothing of this test's keyring is visible to it.
    env -u GNUPGHOME bash tools/publish.sh --packages "$work/p" --version "$REFLASH_VERSION" \
        --vendor "$REFLASH_VENDOR" --product "$REFLASH_PRODUCT_NAME" \
        --homepage https://reflash.example "$@"
}
verifies() { local keyring=$1; shift; gpgv --keyring "$keyring" "$@" >/dev/null 2>&1; }
fingerprint_of() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '/^fpr:/ { print $10; exit }'; }

echo "== a key with a passphrase from its file"
copy
rc=0
publish --gpg-key "$work/release.key" --gpg-pass-file "$work/pass.txt" >"$work/out.log" 2>&1 || rc=$?
sed 's/^/      /' "$work/out.log"
check "publish.sh succeeds" [ "$rc" -eq 0 ]
dists=$work/p/apt/dists/bookworm
check "SHA256SUMS.asc verifies against the release key" \
    verifies "$work/release.gpg" "$work/p/SHA256SUMS.asc" "$work/p/SHA256SUMS"
check "and not against another key" bash -c \
    "! gpgv --keyring '$work/other.gpg' '$work/p/SHA256SUMS.asc' '$work/p/SHA256SUMS' 2>/dev/null"
changed() {
    # Another checksum on the first line: its first digit changed.
    awk 'NR == 1 { $0 = (substr($0, 1, 1) == "0" ? "1" : "0") substr($0, 2) } { print }' \
        "$work/p/SHA256SUMS" >"$work/changed"
    ! cmp -s "$work/changed" "$work/p/SHA256SUMS" &&
        ! verifies "$work/release.gpg" "$work/p/SHA256SUMS.asc" "$work/changed"
}
check "a changed SHA256SUMS does not verify" changed
check "the repository's InRelease verifies against the release key" verifies "$work/release.gpg" "$dists/InRelease"
check "its Release.gpg too, over Release" verifies "$work/release.gpg" "$dists/Release.gpg" "$dists/Release"
check "InRelease is signed by the release key only: not another" \
    bash -c "! gpgv --keyring '$work/other.gpg' '$dists/InRelease' 2>/dev/null"
inrelease_is_release() { gpg --batch --decrypt "$dists/InRelease" 2>/dev/null | cmp -s - "$dists/Release"; }
check "InRelease holds Release" inrelease_is_release
check "the repository lists both packages" bash -c \
    "grep -qx 'Package: reflash-cli' '$dists/main/binary-amd64/Packages' &&
     grep -qx 'Package: reflash' '$dists/main/binary-amd64/Packages'"
release_fpr=$(fingerprint_of "$work/release.gpg")
check "the published public key is the release key, in the folder and in apt/" bash -c \
    "[ '$(fingerprint_of "$work/p/reflash-archive-keyring.asc")' = '$release_fpr' ] &&
     cmp -s '$work/p/reflash-archive-keyring.asc' '$work/p/apt/reflash-archive-keyring.asc'"
check "the published key holds no secret key" bash -c "! grep -q 'PRIVATE KEY' '$work/p/reflash-archive-keyring.asc'"
check "the passphrase is in no output" bash -c "! grep -qF -- '$passphrase' '$work/out.log'"
check "the winget manifest is made" test -f "$work/p/winget/$REFLASH_VENDOR.$REFLASH_PRODUCT_NAME.installer.yaml"

echo "== a wrong passphrase"
printf 'not-the-passphrase\n' >"$work/wrong.txt"
rc=0
publish --gpg-key "$work/release.key" --gpg-pass-file "$work/wrong.txt" >"$work/out.log" 2>&1 || rc=$?
sed 's/^/      /' "$work/out.log" | tail -3
check "publish.sh fails" [ "$rc" -ne 0 ]
check "no SHA256SUMS.asc, no signed repository left" \
    bash -c "[ ! -e '$work/p/SHA256SUMS.asc' ] && [ ! -e '$dists/InRelease' ]"
check "neither passphrase is in the output" \
    bash -c "! grep -qF -e '$passphrase' -e not-the-passphrase '$work/out.log'"

echo "== a key without a passphrase, no pass file"
rc=0
publish --gpg-key "$work/other.key" >"$work/out.log" 2>&1 || rc=$?
check "SHA256SUMS.asc verifies against that key" \
    bash -c "[ $rc -eq 0 ] && gpgv --keyring '$work/other.gpg' '$work/p/SHA256SUMS.asc' '$work/p/SHA256SUMS' 2>/dev/null"

echo "== no key"
rc=0
publish >"$work/out.log" 2>&1 || rc=$?
check "no signature, no repository, no public key; it says so" bash -c \
    "[ $rc -eq 0 ] && [ ! -e '$work/p/SHA256SUMS.asc' ] && [ ! -e '$work/p/apt' ] &&
     [ ! -e '$work/p/reflash-archive-keyring.asc' ] && grep -q 'no OpenPGP key given' '$work/out.log'"

[ "$failures" -eq 0 ] || { echo "openpgp signing: $failures check(s) failed"; exit 1; }
echo "openpgp signing: all checks passed"
