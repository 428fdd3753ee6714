#!/usr/bin/env bash
# The MSI (build/packages/, from tools/package.sh) under wine's msiexec, in a fresh temporary
# prefix:
#   - it is a per-machine package named Reflash, of the build's version, whose upgrade code
#     stays the same across versions while its product code changes;
#   - msiexec /i /qn puts the files (those of the NSIS installer, without its uninstaller), the
#     Start-menu shortcut and one installed-programs entry (name, version, publisher, folder,
#     icon) in place;
#   - the installed programs, with the drop-in FTD2XX.DLL copied beside them, run the reset on
#     the virtual plate;
#   - a package of the same version made again, then one of a bumped version, replace the
#     installed one in place: one entry, the same files;
#   - the older package is refused (non-zero exit) and the newer stays;
#   - msiexec /x /qn leaves the prefix's files and registry keys as they were before.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packaging/windows-lib.sh windows-msi
msi=$packages/reflash-$REFLASH_VERSION-win64.msi
for f in "$msi" "$REFLASH_DROPIN" "$REFLASH_RESET_DRIVER"; do
    [ -f "$f" ] || { echo "missing $f: run tools/package.sh and build reflash_reset_driver"; exit 1; }
done
pack_version External "$REFLASH_VERSION" again
pack_version External "$bumped" bumped
again=$work/again/reflash-$REFLASH_VERSION-win64.msi
bumped_msi=$work/bumped/reflash-$bumped-win64.msi

property() { # msi name -> value
    msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p { print $2 }'
}
# msiexec's exit code.
msiexec_rc() { local rc=0; wine msiexec "$@" >/dev/null 2>&1 || rc=$?; settle; echo "$rc"; }
# The Start-menu shortcut Reflash\Reflash.lnk: in the all-users menu on Windows; wine resolves
# ProgramMenuFolder to the user's menu whatever ALLUSERS says.
shortcut() {
    find "$menu" "$drive_c"/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs \
        -path "*/Reflash/Reflash.lnk" 2>/dev/null | head -1
}
# Windows Installer's own folder and registry keys, made by the first package it installs and
# there on every Windows machine: they may stay, empty; anything of the package in them may not
# (it would show as a file or key below them).
installer_own() {
    grep -vxF -e './windows/Installer' \
        -e '[Software\\Classes\\Installer\\Features]' \
        -e '[Software\\Classes\\Installer\\Products]' \
        -e '[Software\\Classes\\Installer\\UpgradeCodes]' \
        -e '[Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes]' \
        -e '[Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components]' \
        -e '[Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products]' || true
}
# The installed version still in place: its entry and its files.
installed_is() { # version
    [ "$(entries)" = 1 ] && [ "$(reg_value "$(entry_key)" DisplayVersion)" = "$1" ] &&
        cmp -s <(files_of "$installed") <(expected_files 0)
}

echo "== the package"
check "per machine (ALLUSERS=1), ProductName $REFLASH_PRODUCT_NAME, ProductVersion $REFLASH_VERSION, Manufacturer $REFLASH_VENDOR" [ \
    "$(property "$msi" ALLUSERS)" = 1 -a \
    "$(property "$msi" ProductName)" = "$REFLASH_PRODUCT_NAME" -a \
    "$(property "$msi" ProductVersion)" = "$REFLASH_VERSION" -a \
    "$(property "$msi" Manufacturer)" = "$REFLASH_VENDOR" ]
check "the same upgrade code in every package, another product code in each" [ \
    -n "$(property "$msi" UpgradeCode)" -a \
    "$(property "$msi" UpgradeCode)" = "$(property "$bumped_msi" UpgradeCode)" -a \
    "$(property "$msi" UpgradeCode)" = "$(property "$again" UpgradeCode)" -a \
    "$(property "$msi" ProductCode)" != "$(property "$again" ProductCode)" -a \
    "$(property "$msi" ProductCode)" != "$(property "$bumped_msi" ProductCode)" ]

echo "== fresh wine prefix"
wineboot --init >/dev/null 2>&1
settle
prefix_files >"$work/files.before"
prefix_keys >"$work/keys.before"

echo "== msiexec /i $(basename "$msi") /qn"
check "exit code 0" [ "$(msiexec_rc /i "$msi" /qn)" = 0 ]
checks_installed_files 0 "the programs and the texts"
link=$(shortcut)
check "Start menu: Reflash\\Reflash.lnk to bin\\reflash.exe" \
    bash -c '[ -n "$1" ] && grep -aq "bin\\\\reflash.exe" "$1"' _ "$link"
check "one installed-programs entry, under HKLM" [ "$(entries)" = 1 ]
key=$(entry_key)
check "its name, version, publisher and folder" [ \
    "$(reg_value "$key" DisplayName)" = "$REFLASH_PRODUCT_NAME" -a \
    "$(reg_value "$key" DisplayVersion)" = "$REFLASH_VERSION" -a \
    "$(reg_value "$key" Publisher)" = "$REFLASH_VENDOR" -a \
    "$(reg_value "$key" InstallLocation)" = "$installed_win\\" ]
icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *ProductIcon *REG_SZ *//p' | head -1)
check "its icon (ARPPRODUCTICON): the program's, kept by Windows Installer" \
    bash -c '[ -n "$1" ] && cmp -s "$(winepath -u "$1" 2>/dev/null)" "$2"' \
    _ "$icon" "$build/icons/reflash.ico"
files_of "$menu" >"$work/menu.installed"

echo "== the installed programs"
runs_reset "$installed/bin" "$installed_win\\bin"

echo "== the same version, packed again (another product code)"
check "exit code 0" [ "$(msiexec_rc /i "$again" /qn)" = 0 ]
check "one entry, of version $REFLASH_VERSION, the same files" installed_is "$REFLASH_VERSION"

echo "== an upgrade to $bumped"
check "exit code 0" [ "$(msiexec_rc /i "$bumped_msi" /qn)" = 0 ]
check "one entry, of version $bumped, the same files" installed_is "$bumped"
check "the same Start-menu shortcut" [ "$(shortcut)" = "$link" ]

echo "== the older $REFLASH_VERSION over $bumped"
rc=$(msiexec_rc /i "$msi" /qn)
check "refused: exit code $rc, not 0" [ "$rc" != 0 ]
check "$bumped stays: one entry, the same files" installed_is "$bumped"

echo "== msiexec /x $(basename "$bumped_msi") /qn"
check "exit code 0" [ "$(msiexec_rc /x "$bumped_msi" /qn)" = 0 ]
check "no entry" [ "$(entries)" = 0 ]
check "no file left: no file in the prefix that was not there before the install" \
    added "$work/files.before" <(prefix_files | installer_own)
check "no registry key left: no key that was not there before the install" \
    added "$work/keys.before" <(prefix_keys | installer_own)
check "no Start-menu shortcut" [ -z "$(shortcut)" ]

finish "windows msi"
