#!/usr/bin/env bash
# Signing of the Windows release (packaging/win32/Authenticode.cmake) with a throwaway
# self-signed certificate made here, its key protected by a password in a file:
#   - with the certificate, cpack signs the programs before it packs them, then the setup and
#     the MSI: osslsigncode verify against the certificate passes for the setup, the MSI, the
#     programs in the MSI and in the zip, and the programs and the uninstaller the setup
#     installs (under wine), and the NSIS plugins packed in the setup (7z unpacks it); against
#     another certificate it fails;
#   - the password appears nowhere in cpack's output;
#   - a wrong password stops the packing (no unsigned package slips through).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packaging/windows-lib.sh windows-signing

# A code-signing certificate and its key, encrypted with the password in pass.txt.
make_certificate() { # dir
    mkdir -p "$1"
    (umask 077 && openssl rand -hex 16 >"$1/pass.txt")
    openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Reflash test signing" \
        -addext "extendedKeyUsage=codeSigning" -keyout "$1/key.pem" -out "$1/cert.pem" \
        -passout "file:$1/pass.txt" >/dev/null 2>&1
}
make_certificate "$work/cert"
make_certificate "$work/other"
export REFLASH_SIGN_CERT=$work/cert/cert.pem REFLASH_SIGN_KEY=$work/cert/key.pem
# Signed by the test certificate, checked against the certificate $2 (default: the test's own).
signed() { # file [certificate]
    osslsigncode verify -CAfile "${2:-$REFLASH_SIGN_CERT}" -in "$1" >"$work/verify.log" 2>&1
}
# Every file given is signed, and there are as many as $1; prints those that are not.
all_signed() {
    local count=$1 f ok=0
    shift
    [ $# = "$count" ] || { echo "      $# files, not $count"; ok=1; }
    for f in "$@"; do signed "$f" || { echo "      not signed: ${f#"$work"/}"; ok=1; }; done
    return $ok
}

echo "== a wrong password"
echo wrong >"$work/wrong.txt"
rc=0
(cd "$build" && REFLASH_SIGN_PASS_FILE=$work/wrong.txt cpack -G External -B "$work/wrong" \
    >"$work/wrong.log" 2>&1) || rc=$?
check "cpack fails (exit code $rc) and writes no MSI" \
    [ "$rc" != 0 -a -z "$(find "$work/wrong" -maxdepth 1 -name '*.msi')" ]

echo "== packed with the certificate"
export REFLASH_SIGN_PASS_FILE=$work/cert/pass.txt
(cd "$build" && cpack -B "$work/signed" >"$work/signed.log" 2>&1) || {
    cat "$work/signed.log"
    exit 1
}
setup=$work/signed/reflash-$REFLASH_VERSION-win64-setup.exe
msi=$work/signed/reflash-$REFLASH_VERSION-win64.msi
zip=$work/signed/reflash-$REFLASH_VERSION-win64.zip
check "the password is not in cpack's output" \
    bash -c '! grep -qF "$(cat "$1")" "$2"' _ "$REFLASH_SIGN_PASS_FILE" "$work/signed.log"
check "the setup and the MSI are signed" all_signed 2 "$setup" "$msi"
check "against another certificate their signatures do not verify" \
    bash -c '! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1' _ "$work/other/cert.pem" "$setup"
mkdir -p "$work/msi" "$work/zip"
msiextract -C "$work/msi" "$msi" >/dev/null
cmake -E chdir "$work/zip" cmake -E tar xf "$zip"
mapfile -t in_msi < <(find "$work/msi" -iname '*.exe')
mapfile -t in_zip < <(find "$work/zip" -iname '*.exe')
programs=$((1 + REFLASH_HAS_CLI))
check "the programs in the MSI are signed" all_signed "$programs" "${in_msi[@]}"
check "the programs in the zip are signed" all_signed "$programs" "${in_zip[@]}"
mkdir -p "$work/setup"
7z x -o"$work/setup" "$setup" >/dev/null
mapfile -t plugins < <(find "$work/setup" -iname '*.dll')
echo "      plugins in the setup: $(printf '%s ' "${plugins[@]##*/}")"
check "the NSIS plugins in the setup are signed" all_signed "${#plugins[@]}" "${plugins[@]}"
check "  they are there (InstallOptions, System, UserInfo at least)" \
    bash -c '[ $(printf "%s\n" "$@" | grep -ciE "/(InstallOptions|System|UserInfo)\.dll$") = 3 ]' _ "${plugins[@]}"

echo "== what the signed setup installs"
wineboot --init >/dev/null 2>&1
settle
wine "$setup" /S
settle
mapfile -t from_setup < <(find "$installed" -iname '*.exe')
check "the programs and the uninstaller are signed" \
    all_signed "$((programs + 1))" "${from_setup[@]}"

finish "windows signing"
