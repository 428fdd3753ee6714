#!/usr/bin/env bash
# The Windows installer (NSIS) and the portable zip (build/packages/, from tools/package.sh)
# under wine, in a fresh temporary prefix:
#   - the setup and the programs name the product and its version in their version information
#     (the setup also its file name, in the programs' language); the options page names the
#     product, the finish page the D2XX driver the release lacks;
#   - over the MSI's installation the setup refuses (exit code 3, a message naming the MSI and
#     msiexec /x) and changes nothing;
#   - a silent install puts the files, the Start-menu shortcut and the installed-programs entry
#     (with InstallLocation, the uninstall commands, DWORD NoModify and NoRepair, the homepage
#     and the contact) in place, and leaves PATH and the desktop alone;
#   - the installed program, with the drop-in FTD2XX.DLL copied beside it, runs the reset on the
#     virtual plate ("ret code 1"), and so does reflash-cli.exe reset (exit 0) where the release
#     has it;
#   - installed in a folder this user cannot write (a read-only bind mount stands for Program
#     Files to a standard user), reflash-cli.exe and the window read %ProgramData%\Reflash's
#     KESTRA.INI, keep its value in %LOCALAPPDATA%\Reflash\KESTRA.INI, prefer that one at the next
#     run, and write nothing beside themselves: no error, no box;
#   - a silent reinstall with /PATH=1 /DESKTOP=1 puts bin on PATH and the shortcut on the
#     desktop; a silent reinstall and a silent upgrade (packed here with a bumped version) keep
#     both, leave one entry, with the newer version, and the same files;
#   - the older installer refuses to downgrade: silent, with exit code 2; interactive, it asks
#     with both versions named (answered No, its default); each unknown switch value is refused
#     (exit code 2); a setup that fails once its files are written (a test build) exits non-zero:
#     in each case the installed version stays, with its entry, PATH and desktop shortcut, and
#     runs;
#   - QuietUninstallString, run as a deployment tool runs it, returns once the folder and the
#     entry are gone, leaving no ~nsu*.tmp; the prefix's files, registry keys and PATH are as
#     they were before the install;
#   - /D= installs into another folder, where a silent upgrade stays;
#   - the zip, unpacked into any folder, holds the same files and runs the same way.
# Needs an X display (tests/packaging/run.sh gives it one).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packaging/windows-lib.sh windows-packages
setup=$packages/reflash-$REFLASH_VERSION-win64-setup.exe
zip=$packages/reflash-$REFLASH_VERSION-win64.zip
for f in "$setup" "$zip" "$REFLASH_DROPIN" "$REFLASH_RESET_DRIVER"; do
    [ -f "$f" ] || { echo "missing $f: run tools/package.sh and build reflash_reset_driver"; exit 1; }
done
bumped_setup=$work/bumped/reflash-$bumped-win64-setup.exe
pack_version NSIS "$bumped" bumped
# A newer setup that fails once it has written its files: a build of the tests only.
failing=$(echo "$bumped" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
(cd "$build" && cpack -G NSIS -D CPACK_PACKAGE_VERSION="$failing" \
    -D "CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS=-XTarget\\ amd64-unicode -DREFLASH_TEST_FAIL_AFTER_FILES" \
    -B "$work/failing" >"$work/failing.log" 2>&1) || { cat "$work/failing.log"; exit 1; }
failing_setup=$work/failing/reflash-$failing-win64-setup.exe
# What makensis compiled the bumped setup from.
nsis_work=$work/bumped/_CPack_Packages/win64/NSIS

desktop_link=$desktop/$REFLASH_PRODUCT_NAME.lnk
# EstimatedSize, a DWORD in KiB, in decimal; 0 when absent.
size_kib() {
    local v
    v=$(reg_value "$uninstall_key\\Reflash" EstimatedSize)
    [[ $v =~ ^0x[0-9a-fA-F]+$ ]] && echo $((v)) || echo 0
}
# bin on the system PATH, as often as it is there.
bin_on_path() { system_path | tr ';' '\n' | grep -ciFx "$installed_win\\bin" || true; }

echo "== what the setup says"
check "the options page names $REFLASH_PRODUCT_NAME" \
    bash -c '! grep "^Text=" "$1" | grep -v "$2" | grep -q . && ! grep -q "reflash" "$1"' \
    _ "$nsis_work/NSIS.InstallOptions.ini" "$REFLASH_PRODUCT_NAME"
check "the finish page says the D2XX driver is installed separately, from FTDI" \
    bash -c 'grep "MUI_FINISHPAGE_TEXT" "$1" | grep -q "D2XX.*FTDI.*FTD2XX.DLL.*separately, from FTDI"' \
    _ "$nsis_work/project.nsi"
check "the setup: ProductName $REFLASH_PRODUCT_NAME, ProductVersion $REFLASH_VERSION" \
    names_product_version "$REFLASH_VERSION" "$setup"
check "the setup: OriginalFilename its file name, InternalName reflash-setup, US English" [ \
    "$(version_value "$setup" OriginalFilename)" = "$(basename "$setup")" -a \
    "$(version_value "$setup" InternalName)" = reflash-setup -a \
    "$(wrestool -l -t16 "$setup" | grep -o 'language=[0-9]*')" = language=1033 ]

# A dialog of a setup run in the background: its text (wine's message box trace) once Return has
# answered its default button; the setup's exit code in `rc`.
answer_box() { # setup [switches...]
    local pid box
    rc=0
    WINEDEBUG=-all,+msgbox wine "$@" 2>"$work/msgbox.log" &
    pid=$!
    box=
    for _ in $(seq 1 60); do
        box=$(xdotool search --name "^$REFLASH_PRODUCT_NAME Setup\$" 2>/dev/null | head -1) || true
        [ -n "$box" ] && break
        sleep 0.5
    done
    [ -n "$box" ] && xdotool key --window "$box" Return
    # a setup that did not stop at its dialog (a wizard page waiting) is ended
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$pid" 2>/dev/null && { echo "      the setup went on: ended"; wineserver -k; }
    wait "$pid" || rc=$?
    settle
    # (the trace cuts a long text, with "...)
    question=$(sed -n 's/.*MSGBOX_OnInit L"\(.*\)"\(\.\.\.\)\{0,1\}$/\1/p' "$work/msgbox.log")
    echo "      said: $question"
}

echo "== fresh wine prefix"
wineboot --init >/dev/null 2>&1
settle

echo "== over the MSI's installation"
msi=$packages/reflash-$REFLASH_VERSION-win64.msi
# The MSI here is the fixture of the setup's refusal (its own tests are windows-msi-test.sh).
# Wine's msiexec has now and then failed in a prefix just made: its exit code and the end of its
# log are shown, and it is tried once more.
install_msi() { wine msiexec /i "$msi" /qn /l*v "$(winepath -w "$work/msi.log")" >/dev/null 2>&1; }
rc=0
install_msi || rc=$?
if [ "$rc" != 0 ]; then
    echo "      wine's msiexec: exit $rc; the end of its log:"
    { tr -d '\0\r' <"$work/msi.log" | tail -n 12 | sed 's/^/        /'; } 2>/dev/null || true
    settle
    rc=0
    install_msi || rc=$?
fi
settle
check "the MSI installs (exit $rc)" [ "$rc" = 0 ]
prefix_files >"$work/files.msi"
prefix_keys >"$work/keys.msi"
rc=0
wine "$setup" /S || rc=$?
settle
packed=$(sed -n 's/^set(CPACK_REFLASH_MSI_UPGRADE_CODE_PACKED "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
# (The query's own output discarded, not the check's line.)
check "wine's msiexec registers the upgrade code where the setup looks for it ($packed)" \
    bash -c 'wine reg query "$1" >/dev/null 2>&1' _ "HKLM\\Software\\Classes\\Installer\\UpgradeCodes\\$packed"
check "silent: refused with exit code 3 (got $rc)" [ "$rc" = 3 ]
check "  no file and no registry key changed" \
    cmp -s <(cat "$work/files.msi" "$work/keys.msi") <(prefix_files; prefix_keys)
answer_box "$setup"
check "interactive: it names the MSI and how to remove it, exit code 3 (got $rc)" \
    bash -c '[[ $1 == *"MSI package"*"msiexec /x {"*"} /qn"* ]] && [ "$2" = 3 ]' _ "$question" "$rc"
wine msiexec /x "$msi" /qn >/dev/null 2>&1
settle

prefix_files >"$work/files.before"
prefix_keys >"$work/keys.before"
path_before=$(system_path)

echo "== silent install of $(basename "$setup")"
wine "$setup" /S
settle
key=$uninstall_key\\Reflash
checks_installed_files 1 "the programs, the texts and the uninstaller"
check "Uninstall.exe: FileDescription '$REFLASH_PRODUCT_NAME uninstaller', OriginalFilename Uninstall.exe, no 'Setup'" [ \
    "$(version_value "$installed/Uninstall.exe" FileDescription)" = "$REFLASH_PRODUCT_NAME uninstaller" -a \
    "$(version_value "$installed/Uninstall.exe" OriginalFilename)" = Uninstall.exe -a \
    -z "$(wrestool -x --raw -t16 "$installed/Uninstall.exe" | iconv -c -f UTF-16LE -t UTF-8 | grep -ai setup)" ]
check "the program has the icon" bash -c 'wrestool -l "$1" | grep -q "type=14"' _ "${programs[0]}"
check "each program has its manifest: it runs as the invoker" bash -c 'for p; do
    wrestool -x --raw -t24 "$p" | grep -q "requestedExecutionLevel level=\"asInvoker\"" || exit 1
done' _ "${programs[@]}"
check "Start menu: Reflash\\Reflash.lnk to bin\\reflash.exe" \
    grep -aq 'bin\\reflash.exe' "$menu/Reflash/Reflash.lnk"
check "one installed-programs entry" [ "$(entries)" = 1 ]
check "its name, version, publisher, size, uninstaller and folder" [ \
    "$(reg_value "$key" DisplayName)" = "$REFLASH_PRODUCT_NAME" -a \
    "$(reg_value "$key" DisplayVersion)" = "$REFLASH_VERSION" -a \
    "$(reg_value "$key" Publisher)" = "$REFLASH_VENDOR" -a \
    "$(size_kib)" -gt 100 -a \
    "$(reg_value "$key" InstallLocation)" = "$installed_win" ]
# cmd waits for the uninstaller run in place, then removes it and the folder.
uninstall_command() { # switch
    local u="\"$installed_win\\Uninstall.exe\""
    echo "\"C:\\windows\\system32\\cmd.exe\" /d /c start \"\" /wait $u $1_?=$installed_win&& (del /f /q $u 2>nul & rmdir \"$installed_win\" 2>nul & exit /b 0)"
}
check "UninstallString and QuietUninstallString wait for the uninstaller" [ \
    "$(reg_value "$key" UninstallString)" = "$(uninstall_command "")" -a \
    "$(reg_value "$key" QuietUninstallString)" = "$(uninstall_command "/S ")" ]
check "NoModify and NoRepair: DWORD 1" [ \
    "$(wine reg query "$key" /v NoModify 2>/dev/null | tr -d '\r' | awk '$1 == "NoModify" { print $2, $3 }')" = "REG_DWORD 0x1" -a \
    "$(wine reg query "$key" /v NoRepair 2>/dev/null | tr -d '\r' | awk '$1 == "NoRepair" { print $2, $3 }')" = "REG_DWORD 0x1" ]
# The homepage and the contact as the build's cache has them.
cpack_value() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$build/CPackConfig.cmake"; }
homepage=$(cpack_value CPACK_NSIS_URL_INFO_ABOUT)
check "URLInfoAbout and HelpLink: the homepage ($homepage); Contact" [ -n "$homepage" -a \
    "$(reg_value "$key" URLInfoAbout)" = "$homepage" -a \
    "$(reg_value "$key" HelpLink)" = "$homepage" -a \
    "$(reg_value "$key" Contact)" = "$(cpack_value CPACK_NSIS_CONTACT)" ]
check "a silent install leaves PATH alone" [ "$(system_path)" = "$path_before" ]
settle
check "no menu entry made for the host user of its shortcuts (winemenubuilder off)" [ -z "$(host_menus)" ]
check "and makes no desktop shortcut" [ ! -e "$desktop_link" ]
ls "$drive_c/Program Files" >"$work/programfiles.installed"
files_of "$menu" >"$work/menu.installed"

echo "== the installed program"
runs_reset "$installed/bin" "$installed_win\\bin"

echo "== installed, its folder not writable: the settings of %ProgramData%, then the user's"
# Wine run as root writes where the mode bits say no; a read-only bind mount of the folder on
# itself is refused to everyone, as Program Files is to a standard user. Root only, as mounts are.
if [ "$(id -u)" = 0 ]; then
    t=$SECONDS
    bin=$installed/bin
    machine_settings=$drive_c/ProgramData/Reflash/KESTRA.INI
    user_folder=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)/Reflash
    mkdir -p "$(dirname "$machine_settings")"
    printf '[Main]\r\ndebug_index=0x1F\r\n' >"$machine_settings"
    # Where the programs used to look: beside themselves, where nothing can be written back.
    printf '[main]\r\ndebug_index=5\r\n' >"$bin/KESTRA.INI"
    cp "$REFLASH_DROPIN" "$bin/FTD2XX.DLL"
    trap 'umount "$bin" 2>/dev/null; cleanup' EXIT
    mount --bind "$bin" "$bin" && mount -o remount,bind,ro "$bin" || echo "      no read-only bind mount"
    holds_31() { [ "$(cat "$user_folder/KESTRA.INI" 2>/dev/null)" = "$(printf '[Main]\r\ndebug_index=31\r')" ]; }
    machine_holds() { [ "$(cat "$machine_settings")" = "$(printf '[Main]\r\ndebug_index=%s\r' "$1")" ]; }
    check "the folder refuses a new file" bash -c '! : 2>/dev/null >"$1/probe"' _ "$bin"
    if [ "$REFLASH_HAS_CLI" = 1 ]; then
        rc=0
        wine "$installed_win\\bin\\reflash-cli.exe" --quiet list >"$work/cli.out" 2>"$work/cli.err" || rc=$?
        sed 's/^/      /' "$work/cli.err" | tr -d '\r'
        check "reflash-cli.exe list: exit 0, the plate listed, nothing on standard error" \
            bash -c '[ "$1" = 0 ] && [ ! -s "$2" ] && grep -q VBP00001 "$3"' _ "$rc" "$work/cli.err" "$work/cli.out"
        check "  it made %LOCALAPPDATA%\\Reflash\\KESTRA.INI with %ProgramData%'s value: 31" holds_31
        check "  the machine's file as it was" machine_holds 0x1F
        settle
    fi
    # The next run, the window's, with another machine-wide value: the user's stays.
    printf '[Main]\r\ndebug_index=7\r\n' >"$machine_settings"
    [ "$REFLASH_HAS_CLI" = 1 ] || printf '[Main]\r\ndebug_index=31\r\n' >"$user_folder/KESTRA.INI"
    out=$(wine "$REFLASH_RESET_DRIVER" "$installed_win\\bin\\reflash.exe" 2>&1 | tr -d '\r') || true
    echo "      $out"
    check "the program resets the plate and ends when closed, no box: ret code 1" \
        [ "$out" = "memo: ret code 1" ]
    check "  the user's file keeps 31 over the machine's 7" holds_31
    check "  the machine's file as it was" machine_holds 7
    settle
    umount "$bin" 2>/dev/null || true
    trap cleanup EXIT
    check "  nothing written beside the program" \
        [ "$(cat "$bin/KESTRA.INI")" = "$(printf '[main]\r\ndebug_index=5\r')" ]
    rm -rf "$bin/KESTRA.INI" "$bin/FTD2XX.DLL" "$(dirname "$machine_settings")" "$user_folder"
    echo "      ($((SECONDS - t)) s)"
else
    echo "skip  (not root: the read-only bind mount that stands for a standard user's rights)"
fi

echo "== the same version again, silent, with /PATH=1 /DESKTOP=1"
wine "$setup" /S /PATH=1 /DESKTOP=1
settle
check "one entry" [ "$(entries)" = 1 ]
check "the same files" cmp -s <(files_of "$installed") <(expected_files 1)
check "bin is on the system PATH, once" [ "$(bin_on_path)" = 1 ]
check "the desktop shortcut to bin\\reflash.exe" grep -aq 'bin\\reflash.exe' "$desktop_link"

echo "== the same version again, silent, without switches"
wine "$setup" /S
settle
check "one entry; bin still on PATH, once; the desktop shortcut still there" \
    [ "$(entries)" = 1 -a "$(bin_on_path)" = 1 -a -e "$desktop_link" ]

echo "== a silent upgrade to $bumped"
wine "$bumped_setup" /S
settle
check "one entry, of version $bumped" \
    [ "$(entries)" = 1 -a "$(reg_value "$key" DisplayVersion)" = "$bumped" ]
check "the same files in the same place" cmp -s <(files_of "$installed") <(expected_files 1)
check "no other folder in Program Files" \
    cmp -s <(ls "$drive_c/Program Files") "$work/programfiles.installed"
check "the same Start-menu entries" cmp -s <(files_of "$menu") "$work/menu.installed"
check "bin still on PATH, once; the desktop shortcut still there" \
    [ "$(bin_on_path)" = 1 -a -e "$desktop_link" ]
files_of "$installed" >"$work/installed.bumped"
upgraded_files() { # what the installed version looks like
    [ "$(entries)" = 1 -a "$(reg_value "$key" DisplayVersion)" = "$bumped" ] &&
        cmp -s <(files_of "$installed") "$work/installed.bumped" && [ "$(bin_on_path)" = 1 ]
}

echo "== the older $REFLASH_VERSION over $bumped"
rc=0
wine "$setup" /S || rc=$?
settle
check "silent: refused with exit code 2 (got $rc)" [ "$rc" = 2 ]
check "  and $bumped stays, with PATH" upgraded_files
# Interactive: Return answers the question's default button.
answer_box "$setup"
check "interactive: the question names $bumped, installed, and $REFLASH_VERSION, this installer's" \
    bash -c '[[ $1 == *"$2 is installed"*"$3"* ]]' _ "$question" "$bumped" "$REFLASH_VERSION"
check "answered No: exit code 2 (got $rc)" [ "$rc" = 2 ]
check "  and $bumped stays, with PATH" upgraded_files

echo "== over $bumped, setups that stop: each unknown switch value, then a failure once the files are written"
# The installed $bumped as the upgrade left it, the desktop shortcut too; the setup's exit code
# `rc` is $1 (or, with !, anything else).
bumped_stays() { # [!] exit code
    if [ "$1" = "!" ]; then [ "$rc" != "$2" ]; else [ "$rc" = "$1" ]; fi &&
        upgraded_files && [ -e "$desktop_link" ]
}
for switches in "/DESKTOP=true" "/PATH=yes" "/PATH=" "/DESKTOP=1 /PATH=2"; do
    rc=0
    # shellcheck disable=SC2086 # the switches, one argument each
    wine "$bumped_setup" /S $switches || rc=$?
    settle
    check "$switches: exit code 2 (got $rc); $bumped stays, with PATH and the desktop shortcut" \
        bumped_stays 2
done
rc=0
wine "$failing_setup" /S || rc=$?
settle
check "the failing $failing: exit code $rc, not 0; $bumped stays, with PATH and the desktop shortcut" \
    bumped_stays ! 0
check "  and its Start-menu entries; no folder set aside is left" [ \
    "$(files_of "$menu")" = "$(cat "$work/menu.installed")" -a \
    "$(ls "$drive_c/Program Files")" = "$(cat "$work/programfiles.installed")" ]
runs_reset "$installed/bin" "$installed_win\\bin"

echo "== silent uninstall with QuietUninstallString, as a deployment tool runs it"
# The command as the entry has it, on a line of its own in a batch file.
printf '%s\r\nexit /b %%errorlevel%%\r\n' "$(reg_value "$key" QuietUninstallString)" >"$drive_c/uninstall.cmd"
rc=0
wine cmd /c 'C:\uninstall.cmd' >/dev/null 2>&1 || rc=$?
# no settle: what is left is left when the command returns
check "it returns 0 (got $rc) once the folder and the entry are gone" \
    [ "$rc" = 0 -a ! -e "$installed" -a "$(entries)" = 0 ]
check "no ~nsu*.tmp left" [ -z "$(find "$drive_c" -iname '~nsu*.tmp' -print -quit)" ]
settle
rm "$drive_c/uninstall.cmd"
check "no entry" [ "$(entries)" = 0 ]
check "no file left: no file in the prefix that was not there before the install" \
    added "$work/files.before" <(prefix_files)
check "no registry key left: no key that was not there before the install" \
    added "$work/keys.before" <(prefix_keys)
check "PATH as before" [ "$(system_path)" = "$path_before" ]

echo "== /D=: a silent install into another folder, then a silent upgrade"
elsewhere_win='C:\Tools\Reflash'
elsewhere=$drive_c/Tools/Reflash
mkdir -p "$drive_c/Tools" # a folder of the machine's, which the uninstall leaves
prefix_files >"$work/files.elsewhere"
wine "$setup" /S "/D=$elsewhere_win"
settle
check "the files are there, not in Program Files; InstallLocation names the folder" [ \
    "$(files_of "$elsewhere" 2>/dev/null)" = "$(expected_files 1)" -a ! -e "$installed" -a \
    "$(reg_value "$key" InstallLocation)" = "$elsewhere_win" ]
wine "$bumped_setup" /S
settle
check "the upgrade to $bumped stays there" [ \
    "$(reg_value "$key" DisplayVersion)" = "$bumped" -a ! -e "$installed" -a \
    "$(files_of "$elsewhere" 2>/dev/null)" = "$(expected_files 1)" ]
wine "$elsewhere_win\\Uninstall.exe" /S
settle
check "its uninstall leaves no file" added "$work/files.elsewhere" <(prefix_files)

echo "== the portable zip, unpacked into any folder"
portable=$work/"any folder"
mkdir -p "$portable"
cmake -E chdir "$portable" cmake -E tar xf "$zip"
top=$portable/reflash-$REFLASH_VERSION-win64
check "it holds the same files as the installer" cmp -s <(files_of "$top") <(expected_files 0)
runs_reset "$top/bin" "$(winepath -w "$top/bin" 2>/dev/null | tr -d '\r')"

finish "windows packages"
