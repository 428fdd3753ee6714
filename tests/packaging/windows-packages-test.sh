#!/usr/bin/env bash
# The Windows installer and the portable zip (build/packages/, from tools/package.sh) under wine,
# in a fresh temporary prefix:
#   - a silent install puts the files, the Start-menu shortcut and the installed-programs entry
#     in place, and leaves PATH alone;
#   - the installed program, with the drop-in FTD2XX.DLL copied beside it, runs the reset on the
#     virtual plate ("ret code 1"), and so does reflash-cli.exe reset (exit 0) where the release
#     has it;
#   - installing the same version again, then a newer one (packed here with a bumped version),
#     leaves one entry, with the newer version, and the same files;
#   - a silent uninstall leaves the prefix's files and registry keys as they were before;
#   - the zip, unpacked into any folder, holds the same files and runs the same way.
# Needs an X display (tests/packaging/run.sh gives it one).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/env.sh
build=$PWD/build/windows
source "$build/package-tests.env"
packages=$PWD/build/packages
setup=$packages/reflash-$REFLASH_VERSION-win64-setup.exe
zip=$packages/reflash-$REFLASH_VERSION-win64.zip
for f in "$setup" "$zip" "$REFLASH_DROPIN" "$REFLASH_RESET_DRIVER"; do
    [ -f "$f" ] || { echo "missing $f: run tools/package.sh and build reflash_reset_driver"; exit 1; }
done

work=$(mktemp -d /tmp/reflash-windows-packages.XXXXXX)
export WINEPREFIX=$work/prefix
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
# Waits for every program of the prefix to end and the registry to be saved.
settle() { wineserver -w; }

drive_c=$WINEPREFIX/drive_c
installed=$drive_c/"Program Files"/Reflash
installed_win='C:\Program Files\Reflash'
menu=$drive_c/ProgramData/Microsoft/Windows/"Start Menu"/Programs
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The files of a folder, one relative path a line.
files_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
# The prefix's files, without the temporary folders, and its registry keys: what an install
# and an uninstall may change.
prefix_files() {
    (cd "$drive_c" && find . -mindepth 1 -not -ipath './windows/temp*' -not -ipath './users/*/temp*' \
        | LC_ALL=C sort)
}
prefix_keys() {
    cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | sed -n 's/^\(\[[^]]*\]\).*/\1/p' | LC_ALL=C sort
}
# Succeeds when the sorted list $2 has no line that $1 lacks; prints those lines otherwise.
added() {
    local new
    new=$(LC_ALL=C comm -13 "$1" "$2")
    [ -z "$new" ] || { echo "$new" | sed 's/^/      left: /'; return 1; }
}
reg_value() { # key name -> data
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The installed-programs entries named Reflash, in the 64-bit and the 32-bit view.
entries() {
    { wine reg query "$uninstall_key" /s 2>/dev/null
      wine reg query 'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null
    } | tr -d '\r' | grep -c "^ *DisplayName *REG_SZ *$REFLASH_PRODUCT_NAME\$" || true
}
# EstimatedSize, a DWORD in KiB, in decimal; 0 when absent.
size_kib() {
    local v
    v=$(reg_value "$uninstall_key\\Reflash" EstimatedSize)
    [[ $v =~ ^0x[0-9a-fA-F]+$ ]] && echo $((v)) || echo 0
}
system_path() { reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH; }

expected_files() {
    local uninstaller=$1
    {
        echo ./LICENSE.txt
        echo ./README.txt
        echo ./bin
        echo ./bin/reflash.exe
        [ "$REFLASH_HAS_CLI" = 1 ] && echo ./bin/reflash-cli.exe
        [ "$REFLASH_HAS_CLI" = 1 ] && echo ./reflash-cli.schema.json
        [ "$uninstaller" = 1 ] && echo ./Uninstall.exe
    } | LC_ALL=C sort
}

# Runs the reset with the program in `bin` (a Windows path) and the drop-in library copied
# beside it, then takes the library and its plates file away again.
runs_reset() {
    local bin_unix=$1 bin_win=$2 out rc=0
    cp "$REFLASH_DROPIN" "$bin_unix/FTD2XX.DLL"
    out=$(wine "$REFLASH_RESET_DRIVER" "$bin_win\\reflash.exe" 2>&1 | tr -d '\r') || rc=$?
    echo "      $out"
    check "the program resets the virtual plate: ret code 1" \
        [ "$rc" = 0 -a "$out" = "memo: ret code 1" ]
    if [ "$REFLASH_HAS_CLI" = 1 ]; then
        rc=0
        wine "$bin_win\\reflash-cli.exe" reset >"$work/cli.out" 2>&1 || rc=$?
        sed 's/^/      /' "$work/cli.out" | tr -d '\r'
        check "reflash-cli.exe reset exits 0" [ "$rc" = 0 ]
    fi
    settle
    rm -f "$bin_unix/FTD2XX.DLL" "$bin_unix/virtual-plates.txt" "$bin_unix/virtual-plates.txt.lock"
}

echo "== fresh wine prefix"
wineboot --init >/dev/null 2>&1
settle
prefix_files >"$work/files.before"
prefix_keys >"$work/keys.before"
path_before=$(system_path)

echo "== silent install of $(basename "$setup")"
wine "$setup" /S
settle
files_of "$installed" >"$work/installed" 2>/dev/null || true
check "Program Files\\Reflash holds the program, the texts and the uninstaller, nothing else" \
    cmp -s "$work/installed" <(expected_files 1)
check "the drop-in library is not installed" \
    [ -z "$(find "$drive_c" -iname ftd2xx.dll -print -quit)" ]
check "the program has the icon and version $REFLASH_VERSION" \
    bash -c 'wrestool -l "$1" | grep -q "type=14" &&
             wrestool -x --raw -t16 "$1" | tr -d "\0" | grep -aq "ProductVersion.\{0,3\}$2"' \
    _ "$installed/bin/reflash.exe" "$REFLASH_VERSION"
check "Start menu: Reflash\\Reflash.lnk to bin\\reflash.exe" \
    grep -aq 'bin\\reflash.exe' "$menu/Reflash/Reflash.lnk"
check "one installed-programs entry" [ "$(entries)" = 1 ]
check "its name, version, publisher, size and uninstaller" [ \
    "$(reg_value "$uninstall_key\\Reflash" DisplayName)" = "$REFLASH_PRODUCT_NAME" -a \
    "$(reg_value "$uninstall_key\\Reflash" DisplayVersion)" = "$REFLASH_VERSION" -a \
    "$(reg_value "$uninstall_key\\Reflash" Publisher)" = "$REFLASH_VENDOR" -a \
    "$(size_kib)" -gt 100 -a \
    "$(reg_value "$uninstall_key\\Reflash" UninstallString)" = "\"$installed_win\\Uninstall.exe\"" ]
check "a silent install leaves PATH alone" [ "$(system_path)" = "$path_before" ]
ls "$drive_c/Program Files" >"$work/programfiles.installed"
files_of "$menu" >"$work/menu.installed"

echo "== the installed program"
runs_reset "$installed/bin" "$installed_win\\bin"

echo "== the same version installed again"
wine "$setup" /S
settle
check "one entry" [ "$(entries)" = 1 ]
check "the same files" cmp -s <(files_of "$installed") <(expected_files 1)

bumped=$(echo "$REFLASH_VERSION" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
echo "== an upgrade to $bumped"
(cd "$build" && cpack -G NSIS -D CPACK_PACKAGE_VERSION="$bumped" -B "$work/bumped" >"$work/bumped.log" 2>&1) || {
    cat "$work/bumped.log"
    exit 1
}
wine "$work/bumped/reflash-$bumped-win64-setup.exe" /S
settle
check "one entry, of version $bumped" \
    [ "$(entries)" = 1 -a "$(reg_value "$uninstall_key\\Reflash" DisplayVersion)" = "$bumped" ]
check "the same files in the same place" cmp -s <(files_of "$installed") <(expected_files 1)
check "no other folder in Program Files" \
    cmp -s <(ls "$drive_c/Program Files") "$work/programfiles.installed"
check "the same Start-menu entries" cmp -s <(files_of "$menu") "$work/menu.installed"

echo "== silent uninstall"
wine "$installed_win\\Uninstall.exe" /S
settle # the uninstaller copies itself away and returns at once
check "no entry" [ "$(entries)" = 0 ]
check "no file left: no file in the prefix that was not there before the install" \
    added "$work/files.before" <(prefix_files)
check "no registry key left: no key that was not there before the install" \
    added "$work/keys.before" <(prefix_keys)
check "PATH as before" [ "$(system_path)" = "$path_before" ]

echo "== the portable zip, unpacked into any folder"
portable=$work/"any folder"
mkdir -p "$portable"
cmake -E chdir "$portable" cmake -E tar xf "$zip"
top=$portable/reflash-$REFLASH_VERSION-win64
check "it holds the same files as the installer" cmp -s <(files_of "$top") <(expected_files 0)
runs_reset "$top/bin" "$(winepath -w "$top/bin" 2>/dev/null | tr -d '\r')"

if [ "$failures" -ne 0 ]; then
    echo "windows packages: $failures check(s) failed"
    exit 1
fi
echo "windows packages: all checks passed"
