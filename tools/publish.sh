#!/usr/bin/env bash
# Makes what IT departments install the release from, beside the packages of a folder (by
# default build/packages/, from tools/package.sh, which calls this last):
#   winget/<Id>.yaml, .installer.yaml, .locale.en-US.yaml   a winget manifest (schema 1.6.0) of
#                                       the setup and the MSI: their SHA-256, silent switches,
#                                       the MSI's product code (read from the MSI itself)
# and, given an OpenPGP signing key (gpg):
#   SHA256SUMS.asc                      a detached signature of SHA256SUMS
#   apt/                                an apt repository of the .deb files (reprepro), its
#                                       Release signed (InRelease, Release.gpg)
#   reflash-archive-keyring.asc         the public key that verifies both (also in apt/)
# Usage:
#   tools/publish.sh --version V --vendor NAME --product NAME --homepage URL [--packages DIR]
#                    [--download-url URL] [--gpg-key FILE [--gpg-pass-file FILE]]
# The key is a file holding the secret key (gpg --export-secret-keys --armor); its passphrase,
# if it has one, is read from the pass file and given nowhere else. The same in the
# environment: REFLASH_GPG_KEY, REFLASH_GPG_PASS_FILE. The installers' URLs in the winget
# manifest are <download URL>/<file>, by default <homepage>/download/<version>
# (REFLASH_DOWNLOAD_URL). gpg works in a GNUPGHOME of its own, removed at the end.
set -euo pipefail

usage() { sed -n '/^# Usage:/,/^# The key/{/^# The key/d;s/^# //;p}' "$0" >&2; exit 2; }
packages=build/packages version="" vendor="" product="" homepage=""
download_url=${REFLASH_DOWNLOAD_URL:-}
gpg_key=${REFLASH_GPG_KEY:-}
gpg_pass_file=${REFLASH_GPG_PASS_FILE:-}
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
    --packages) packages=$2 ;;
    --version) version=$2 ;;
    --vendor) vendor=$2 ;;
    --product) product=$2 ;;
    --homepage) homepage=$2 ;;
    --download-url) download_url=$2 ;;
    --gpg-key) gpg_key=$2 ;;
    --gpg-pass-file) gpg_pass_file=$2 ;;
    *) usage ;;
    esac
    shift 2
done
[ -n "$version" ] && [ -n "$vendor" ] && [ -n "$product" ] && [ -n "$homepage" ] || usage
die() { echo "publish.sh: $*" >&2; exit 1; }
[ -d "$packages" ] || die "no folder $packages"
packages=$(realpath "$packages")
for var in gpg_key gpg_pass_file; do
    if [ -n "${!var}" ]; then
        [ -f "${!var}" ] || die "${var//_/-}: no file ${!var}"
        printf -v "$var" %s "$(realpath "${!var}")"
    fi
done
[ -z "$gpg_pass_file" ] || [ -n "$gpg_key" ] || die "a passphrase file without a key (--gpg-key)"
download_url=${download_url:-${homepage%/}/download/$version}

# What an earlier run made goes first: nothing stale, nothing signed with another key.
rm -rf "$packages/apt" "$packages/winget" "$packages/SHA256SUMS.asc" \
    "$packages/reflash-archive-keyring.asc"
work=$(mktemp -d)
cleanup() {
    [ ! -d "$work/gnupg" ] || gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# ---- winget -------------------------------------------------------------------------------
setup=$packages/reflash-$version-win64-setup.exe
msi=$packages/reflash-$version-win64.msi
# A YAML scalar in double quotes (JSON's string syntax is YAML's).
q() { jq -Rn --arg v "$1" '$v'; }
upper_sha256() { sha256sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
msi_property() { msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
if [ -f "$setup" ] && [ -f "$msi" ]; then
    id="$(echo "$vendor" | tr -cd 'A-Za-z0-9-').$(echo "$product" | tr -cd 'A-Za-z0-9-')"
    product_code=$(msi_property ProductCode)
    upgrade_code=$(msi_property UpgradeCode)
    [[ $product_code =~ ^\{[0-9A-F-]{36}\}$ ]] || die "$(basename "$msi"): no product code"
    mkdir -p "$packages/winget"
    header() {
        echo "# yaml-language-server: \$schema=https://aka.ms/winget-manifest.$1.1.6.0.schema.json"
        echo "PackageIdentifier: $id"
        echo "PackageVersion: $(q "$version")"
    }
    {
        header version
        echo "DefaultLocale: en-US"
        echo "ManifestType: version"
        echo "ManifestVersion: 1.6.0"
    } >"$packages/winget/$id.yaml"
    {
        header installer
        echo "MinimumOSVersion: 10.0.0.0"
        echo "Scope: machine"
        echo "InstallModes: [interactive, silent, silentWithProgress]"
        echo "UpgradeBehavior: install"
        echo "Installers:"
        echo "  - Architecture: x64"
        echo "    InstallerType: nullsoft"
        echo "    InstallerUrl: $(q "$download_url/$(basename "$setup")")"
        echo "    InstallerSha256: $(upper_sha256 "$setup")"
        echo "    InstallerSwitches:"
        echo "      Silent: /S"
        echo "      SilentWithProgress: /S"
        echo "      InstallLocation: /D=<INSTALLPATH>"
        echo "  - Architecture: x64"
        echo "    InstallerType: msi"
        echo "    InstallerUrl: $(q "$download_url/$(basename "$msi")")"
        echo "    InstallerSha256: $(upper_sha256 "$msi")"
        echo "    InstallerSwitches:"
        echo "      Silent: /qn"
        echo "      SilentWithProgress: /qb"
        echo "    ProductCode: $(q "$product_code")"
        echo "    AppsAndFeaturesEntries:"
        echo "      - ProductCode: $(q "$product_code")"
        echo "        UpgradeCode: $(q "$upgrade_code")"
        echo "ManifestType: installer"
        echo "ManifestVersion: 1.6.0"
    } >"$packages/winget/$id.installer.yaml"
    {
        header defaultLocale
        echo "PackageLocale: en-US"
        echo "Publisher: $(q "$vendor")"
        echo "PublisherUrl: $(q "$homepage")"
        echo "PackageName: $(q "$product")"
        echo "PackageUrl: $(q "$homepage")"
        echo "License: Apache-2.0"
        echo "ShortDescription: $(q "Service tool for the foot-pressure measuring plates: reset and check them, alone or over a station")"
        echo "Moniker: reflash"
        echo "ManifestType: defaultLocale"
        echo "ManifestVersion: 1.6.0"
    } >"$packages/winget/$id.locale.en-US.yaml"
    echo "winget manifest: $packages/winget ($id $version; winget install --manifest <folder>)"
else
    echo "publish.sh: no setup and MSI of $version in $packages: no winget manifest"
fi

# ---- the OpenPGP signatures and the apt repository ----------------------------------------
if [ -z "$gpg_key" ]; then
    echo "publish.sh: no OpenPGP key given (--gpg-key or REFLASH_GPG_KEY): neither" \
        "SHA256SUMS.asc nor the apt repository is made"
    exit 0
fi
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
# Loopback pinentry: the passphrase comes from its file, never from a prompt or an argument.
gpg_args=(--batch --no-tty --quiet --pinentry-mode loopback)
[ -z "$gpg_pass_file" ] || gpg_args+=(--passphrase-file "$gpg_pass_file")
gpg "${gpg_args[@]}" --import "$gpg_key" 2>"$work/import.log" ||
    { cat "$work/import.log" >&2; die "cannot import the key $gpg_key"; }
fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '/^fpr:/ { print $10; exit }')
[ -n "$fingerprint" ] || die "$gpg_key holds no secret key"
sign() { # sign MODE OUT IN: a detached (--detach-sign) or clear-text (--clearsign) signature
    gpg "${gpg_args[@]}" --yes --local-user "$fingerprint" --armor "$1" --output "$2" "$3" \
        2>"$work/sign.log" || { cat "$work/sign.log" >&2; rm -f "$2"; die "cannot sign $3 with $gpg_key"; }
}
gpg --batch --armor --export "$fingerprint" >"$work/key.asc"

if [ -f "$packages/SHA256SUMS" ]; then
    sign --detach-sign "$packages/SHA256SUMS.asc" "$packages/SHA256SUMS"
    echo "SHA256SUMS.asc: signed by $fingerprint"
fi

shopt -s nullglob
debs=("$packages"/*.deb)
if [ ${#debs[@]} -gt 0 ]; then
    # The repository's database and configuration stay in the work folder: only what apt
    # reads (dists/, pool/) is published.
    mkdir -p "$work/reprepro/conf"
    cat >"$work/reprepro/conf/distributions" <<EOF
Origin: $vendor
Label: $product
Codename: bookworm
Suite: stable
Architectures: amd64
Components: main
Description: $product for Debian 12
EOF
    reprepro --silent -b "$work/reprepro" --outdir "$packages/apt" includedeb bookworm "${debs[@]}" ||
        die "reprepro cannot make the repository"
    release=$packages/apt/dists/bookworm/Release
    sign --clearsign "$packages/apt/dists/bookworm/InRelease" "$release"
    sign --detach-sign "$packages/apt/dists/bookworm/Release.gpg" "$release"
    cp "$work/key.asc" "$packages/apt/reflash-archive-keyring.asc"
    echo "apt repository: $packages/apt (bookworm main, signed by $fingerprint)"
fi
cp "$work/key.asc" "$packages/reflash-archive-keyring.asc"
