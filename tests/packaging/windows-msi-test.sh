#!/usr/bin/env bash
# The MSI (build/packages/, from tools/package.sh) under wine's msiexec, in a fresh temporary
# prefix:
#   - it is a per-machine package named Reflash, of the build's version, whose upgrade code
#     stays the same across versions; its product code is the version's and the commit's (the
#     same when packed again, another for another version or commit), its package code that of
#     its bytes (another at the same commit when they differ), and its summary's times the
#     commit's: packed again at the same commit it is the same file;
#   - its tables: the programs' File.Version from their version resources (and no MsiFileHash
#     rows for them), short|long names wherever a name is not 8.3, no second Directory row for
#     the installation folder;
#   - msiexec /i /qn puts the files (those of the NSIS installer, without its uninstaller), the
#     Start-menu shortcut and one installed-programs entry (name, version, publisher, folder,
#     icon, contact and links, no change or repair) in place, and neither a PATH entry nor a
#     desktop shortcut;
#   - the installed programs, with the drop-in FTD2XX.DLL copied beside them, run the reset on
#     the virtual plate;
#   - the same package made again installs over it as the same product; the same version from
#     another commit, then a bumped version, replace the installed one in place: one entry
#     (under the new product code), the same files;
#   - the older package is refused (exit code 1603) and the newer stays;
#   - msiexec /x /qn leaves the prefix's files and registry keys as they were before;
#   - INSTALLDIR, ADDTOPATH=1 and DESKTOP=1 give the folder, bin on the system PATH and the
#     desktop shortcut; an upgrade without them keeps all three, one with ADDTOPATH=0 DESKTOP=0
#     takes the PATH entry and the shortcut away and keeps the folder; removal leaves nothing;
#   - with the NSIS setup installed, the MSI is refused (exit code 1603) and changes nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packaging/windows-lib.sh windows-msi
# No Unix menu entries or desktop files for the shortcuts (winemenubuilder): outside the prefix
# they would stay after the test, inside they would count as left by the package.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
msi=$packages/reflash-$REFLASH_VERSION-win64.msi
setup=$packages/reflash-$REFLASH_VERSION-win64-setup.exe
for f in "$msi" "$setup" "$REFLASH_DROPIN" "$REFLASH_RESET_DRIVER"; do
    [ -f "$f" ] || { echo "missing $f: run tools/package.sh and build reflash_reset_driver"; exit 1; }
done
pack_version External "$REFLASH_VERSION" again
# The same version from another commit, and at the same commit with other bytes (another time).
(cd "$build" && cpack -G External -D CPACK_REFLASH_SOURCE_COMMIT=0123456789abcdef0123456789abcdef01234567 \
    -B "$work/other-commit" >"$work/other-commit.log" 2>&1) || { cat "$work/other-commit.log"; exit 1; }
(cd "$build" && cpack -G External -D CPACK_REFLASH_SOURCE_DATE_EPOCH=$((REFLASH_SOURCE_DATE_EPOCH + 1)) \
    -B "$work/other-time" >"$work/other-time.log" 2>&1) || { cat "$work/other-time.log"; exit 1; }
pack_version External "$bumped" bumped
bumped2=$(echo "$bumped" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
pack_version External "$bumped2" bumped2
again=$work/again/reflash-$REFLASH_VERSION-win64.msi
other_commit=$work/other-commit/reflash-$REFLASH_VERSION-win64.msi
other_time=$work/other-time/reflash-$REFLASH_VERSION-win64.msi
bumped_msi=$work/bumped/reflash-$bumped-win64.msi
bumped2_msi=$work/bumped2/reflash-$bumped2-win64.msi
# The entry's contact and links: the build's cache values.
cache_value() { cmake -N -L "$build" 2>/dev/null | sed -n "s/^$1:STRING=//p"; }
contact=$(cache_value REFLASH_PACKAGE_CONTACT)
homepage=$(cache_value REFLASH_HOMEPAGE)

property() { # msi name -> value
    msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p { print $2 }'
}
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; } # msi table -> its rows
# A field of the summary information (its times in UTC): msi field -> value.
summary() { TZ=UTC msiinfo suminfo "$1" | sed -n "s/^$2: //p"; }
package_code() { summary "$1" 'Revision number (UUID)'; }
# msiexec's exit code as Windows gives it (a Unix exit status keeps its low byte only: 1603
# would read 67), from a batch file outside the prefix.
printf '@msiexec %%*\r\n@echo msiexec-exit=%%ERRORLEVEL%%\r\n' >"$work/msiexec.bat"
msiexec_rc() {
    wine cmd /c "$(winepath -w "$work/msiexec.bat")" "$@" 2>/dev/null | tr -d '\r' |
        sed -n 's/^msiexec-exit=//p'
    settle
}
# The Start-menu shortcut Reflash\Reflash.lnk: in the all-users menu on Windows; wine resolves
# ProgramMenuFolder to the user's menu whatever ALLUSERS says.
shortcut() {
    find "$menu" "$drive_c"/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs \
        -path "*/Reflash/Reflash.lnk" 2>/dev/null | head -1
}
# Reflash.lnk on the desktop: on the all-users one on Windows; wine, again, on the user's.
desktop_link() {
    find "$desktop" "$drive_c"/users/*/Desktop -maxdepth 1 -name "$REFLASH_PRODUCT_NAME.lnk" \
        2>/dev/null | head -1
}
# How often a folder is on the system PATH.
on_path() { system_path | tr ';' '\n' | grep -ciFx "$1" || true; }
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
check "the same upgrade code in every package" [ \
    -n "$(property "$msi" UpgradeCode)" -a \
    "$(property "$msi" UpgradeCode)" = "$(property "$bumped_msi" UpgradeCode)" -a \
    "$(property "$msi" UpgradeCode)" = "$(property "$other_commit" UpgradeCode)" ]
product=$(property "$msi" ProductCode)
check "the product code: the same packed again or at another time, another for another version or commit" [ \
    -n "$product" -a "$(property "$again" ProductCode)" = "$product" -a \
    "$(property "$other_time" ProductCode)" = "$product" -a \
    "$(property "$bumped_msi" ProductCode)" != "$product" -a \
    "$(property "$other_commit" ProductCode)" != "$product" ]
check "packed again at the same commit: the same bytes" cmp -s "$msi" "$again"
code=$(package_code "$msi")
check "the package code: another for other bytes (another time, commit or version), none a product code" \
    bash -c '[ -n "$1" ] && [ "$(printf "%s\n" "$@" | sort -u | wc -l)" = 5 ]' _ "$code" \
    "$(package_code "$other_time")" "$(package_code "$other_commit")" "$(package_code "$bumped_msi")" \
    "$product"
when=$(TZ=UTC LC_ALL=C date -d "@$REFLASH_SOURCE_DATE_EPOCH" '+%a %b %e %H:%M:%S %Y')
check "the summary's created and last-saved times: the commit's, $when" \
    [ "$(summary "$msi" Created)" = "$when" -a "$(summary "$msi" 'Last saved')" = "$when" ]

echo "== its tables"
msiextract -C "$work/extracted" "$msi" >/dev/null
# The file version in a program's fixed version information (VS_FIXEDFILEINFO).
fixed_version() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xbd\x04\xef\xfe\x00\x00\x01\x00")
ms, ls = struct.unpack_from("<II", data, at + 8)
print(f"{ms >> 16}.{ms & 0xffff}.{ls >> 16}.{ls & 0xffff}" if at >= 0 else "none")
EOF
}
# Succeeds when each program's File row has the version of its resource and no MsiFileHash row.
programs_versioned() {
    local ok=0 name row expected
    for name in reflash.exe $([ "$REFLASH_HAS_CLI" = 1 ] && echo reflash-cli.exe); do
        row=$(table "$msi" File |
            awk -F'\t' -v n="$name" '$3 == n || substr($3, index($3, "|") + 1) == n { print $1 "\t" $5 }')
        expected=$(fixed_version "$work/extracted/$REFLASH_PRODUCT_NAME/bin/$name")
        if [ -z "$row" ] || [ "${row#*$'\t'}" != "$expected" ] ||
            table "$msi" MsiFileHash | cut -f1 | grep -qxF "${row%%$'\t'*}"; then
            echo "      $name: File row '$row', its version resource $expected"
            ok=1
        fi
    done
    return $ok
}
# Succeeds when each name in the File and Directory tables (but the root's and the system
# folders') is 8.3, or a pair short|long of an 8.3 name and another; the 8.3 names unique in
# each folder.
names_short_long() {
    awk -F'\t' '
        function short(n, parts, k) {
            k = split(n, parts, ".")
            return n ~ /^[-A-Za-z0-9_$~!#%&\047(){}@^.]+$/ && k <= 2 && length(parts[1]) >= 1 &&
                length(parts[1]) <= 8 && (k == 1 || (length(parts[2]) >= 1 && length(parts[2]) <= 3))
        }
        function name(folder, n, pair) {
            if (split(n, pair, "|") == 2) {
                if (!short(pair[1]) || pair[1] == pair[2]) { print "      not short|long: " n; bad = 1 }
                n = pair[1]
            } else if (!short(n)) { print "      long, without a short name: " n; bad = 1 }
            if (seen[folder, toupper(n)]++) { print "      twice in its folder: " n; bad = 1 }
        }
        FILENAME == ARGV[1] { folder_of[$1] = $3; next }
        FILENAME == ARGV[2] { name(folder_of[$2], $3); next }
        $2 != "" && $3 != "." { name($2, $3) }
        END { exit bad }' <(table "$msi" Component) <(table "$msi" File) <(table "$msi" Directory)
}
check "the programs: File.Version from their version resources, no MsiFileHash rows" programs_versioned
check "the names: 8.3, or short|long pairs" names_short_long
check "one Directory row for the installation folder: no \".\" folder but the system ones" \
    [ -z "$(table "$msi" Directory | awk -F'\t' '$3 == "." && $2 != "TARGETDIR"')" ]

echo "== fresh wine prefix"
wineboot --init >/dev/null 2>&1
settle
# wine links the user's desktop to the Unix home: a folder of the prefix instead, so that the
# desktop shortcut stays in the prefix.
for d in "$drive_c"/users/*/Desktop; do
    if [ -L "$d" ]; then rm "$d" && mkdir "$d"; fi
done
prefix_files >"$work/files.before"
prefix_keys >"$work/keys.before"
path_before=$(system_path)

echo "== msiexec /i $(basename "$msi") /qn"
check "exit code 0" [ "$(msiexec_rc /i "$msi" /qn)" = 0 ]
checks_installed_files 0 "the programs and the texts"
link=$(shortcut)
check "Start menu: Reflash\\Reflash.lnk to bin\\reflash.exe" \
    bash -c '[ -n "$1" ] && grep -aq "bin\\\\reflash.exe" "$1"' _ "$link"
check "one installed-programs entry, under HKLM" [ "$(entries)" = 1 ]
key=$(entry_key)
check "its key: the product code" [ "${key##*\\}" = "$product" ]
check "its name, version, publisher and folder" [ \
    "$(reg_value "$key" DisplayName)" = "$REFLASH_PRODUCT_NAME" -a \
    "$(reg_value "$key" DisplayVersion)" = "$REFLASH_VERSION" -a \
    "$(reg_value "$key" Publisher)" = "$REFLASH_VENDOR" -a \
    "$(reg_value "$key" InstallLocation)" = "$installed_win\\" ]
check "its contact and links, no change or repair" [ \
    -n "$contact" -a "$(reg_value "$key" Contact)" = "$contact" -a \
    -n "$homepage" -a "$(reg_value "$key" URLInfoAbout)" = "$homepage" -a \
    "$(reg_value "$key" HelpLink)" = "$homepage" -a \
    "$(reg_value "$key" NoModify)" = 0x1 -a "$(reg_value "$key" NoRepair)" = 0x1 ]
icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *ProductIcon *REG_SZ *//p' | head -1)
check "its icon (ARPPRODUCTICON): the program's, kept by Windows Installer" \
    bash -c '[ -n "$1" ] && cmp -s "$(winepath -u "$1" 2>/dev/null)" "$2"' \
    _ "$icon" "$build/icons/reflash.ico"
check "without ADDTOPATH and DESKTOP: PATH as it was, no desktop shortcut" \
    [ "$(system_path)" = "$path_before" -a -z "$(desktop_link)" ]
files_of "$menu" >"$work/menu.installed"

echo "== the installed programs"
runs_reset "$installed/bin" "$installed_win\\bin"

echo "== the same package, packed again (the same product and package code)"
check "exit code 0" [ "$(msiexec_rc /i "$again" /qn)" = 0 ]
check "one entry, of version $REFLASH_VERSION, the same files" installed_is "$REFLASH_VERSION"

echo "== the same version from another commit (another product code)"
check "exit code 0" [ "$(msiexec_rc /i "$other_commit" /qn)" = 0 ]
check "one entry, of version $REFLASH_VERSION, the same files" installed_is "$REFLASH_VERSION"
key=$(entry_key)
check "the entry is the other product's" [ "${key##*\\}" = "$(property "$other_commit" ProductCode)" ]

echo "== an upgrade to $bumped"
check "exit code 0" [ "$(msiexec_rc /i "$bumped_msi" /qn)" = 0 ]
check "one entry, of version $bumped, the same files" installed_is "$bumped"
check "the same Start-menu shortcut" [ "$(shortcut)" = "$link" ]

echo "== the older $REFLASH_VERSION over $bumped"
rc=$(msiexec_rc /i "$msi" /qn)
check "refused: exit code $rc, 1603" [ "$rc" = 1603 ]
check "$bumped stays: one entry, the same files" installed_is "$bumped"

echo "== msiexec /x $(basename "$bumped_msi") /qn"
check "exit code 0" [ "$(msiexec_rc /x "$bumped_msi" /qn)" = 0 ]
check "no entry" [ "$(entries)" = 0 ]
check "no file left: no file in the prefix that was not there before the install" \
    added "$work/files.before" <(prefix_files | installer_own)
check "no registry key left: no key that was not there before the install" \
    added "$work/keys.before" <(prefix_keys | installer_own)
check "no Start-menu shortcut" [ -z "$(shortcut)" ]

custom_win='C:\Reflash Tools'
custom=$drive_c/'Reflash Tools'
# The release's files in the chosen folder, none in Program Files\Reflash.
in_custom() { [ ! -e "$installed" ] && cmp -s <(files_of "$custom") <(expected_files 0); }
# bin on PATH (once) or not; the desktop shortcut to the chosen folder's program or none.
choices_are() { # on-path(0|1) desktop-shortcut(0|1)
    local link
    link=$(desktop_link)
    [ "$(on_path "$custom_win\\bin")" = "$1" ] || return 1
    if [ "$2" = 1 ]; then
        [ -n "$link" ] && grep -aqF "$custom_win\\bin\\reflash.exe" "$link"
    else
        [ -z "$link" ]
    fi
}
echo "== msiexec /i $(basename "$msi") /qn INSTALLDIR=\"$custom_win\" ADDTOPATH=1 DESKTOP=1"
check "exit code 0" \
    [ "$(msiexec_rc /i "$msi" /qn "INSTALLDIR=$custom_win" ADDTOPATH=1 DESKTOP=1)" = 0 ]
check "the files in $custom_win, none in Program Files\\Reflash" in_custom
check "bin on the system PATH, once; the desktop shortcut to its reflash.exe" choices_are 1 1
check "the entry's InstallLocation" [ "$(reg_value "$(entry_key)" InstallLocation)" = "$custom_win\\" ]

echo "== an upgrade to $bumped without them"
check "exit code 0" [ "$(msiexec_rc /i "$bumped_msi" /qn)" = 0 ]
check "one entry, of version $bumped" \
    [ "$(entries)" = 1 -a "$(reg_value "$(entry_key)" DisplayVersion)" = "$bumped" ]
check "the folder kept: the files in $custom_win, none in Program Files\\Reflash" in_custom
check "bin still on PATH, once; the desktop shortcut still there" choices_are 1 1

echo "== an upgrade to $bumped2 with ADDTOPATH=0 DESKTOP=0"
check "exit code 0" [ "$(msiexec_rc /i "$bumped2_msi" /qn ADDTOPATH=0 DESKTOP=0)" = 0 ]
check "the folder kept" in_custom
check "bin off PATH, no desktop shortcut" choices_are 0 0

echo "== msiexec /x $(basename "$bumped2_msi") /qn"
check "exit code 0" [ "$(msiexec_rc /x "$bumped2_msi" /qn)" = 0 ]
check "no entry, no $custom_win" [ "$(entries)" = 0 -a ! -e "$custom" ]
check "no file left" added "$work/files.before" <(prefix_files | installer_own)
check "no registry key left" added "$work/keys.before" <(prefix_keys | installer_own)

echo "== the setup $REFLASH_VERSION installed, then msiexec /i $(basename "$bumped_msi") /qn"
wine "$setup" /S >/dev/null 2>&1
settle
check "the setup's entry" [ "$(entries)" = 1 ]
prefix_files >"$work/files.setup"
prefix_keys >"$work/keys.setup"
path_setup=$(system_path)
rc=$(msiexec_rc /i "$bumped_msi" /qn /l*v "$(winepath -w "$work/refused.log")")
check "refused: exit code $rc, 1603" [ "$rc" = 1603 ]
check "it found the setup's version: SETUPVERSION = $REFLASH_VERSION" \
    grep -aqx "Property(S): SETUPVERSION = $REFLASH_VERSION" <(tr -d '\r' <"$work/refused.log")
check "its message names the setup and how to remove it" bash -c \
    'grep "SETUPVERSION" <<<"$1" | grep "win64-setup.exe" | grep -qF "[SETUPUNINSTALL]"' \
    _ "$(table "$bumped_msi" LaunchCondition)"
check "nothing changed: the same files, registry keys and PATH, the setup's entry alone" [ \
    "$(prefix_files)" = "$(cat "$work/files.setup")" -a \
    "$(prefix_keys)" = "$(cat "$work/keys.setup")" -a \
    "$(system_path)" = "$path_setup" -a "$(entries)" = 1 ]

finish "windows msi"
