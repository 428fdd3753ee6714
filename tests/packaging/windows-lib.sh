# Shared by the Windows package tests (windows-packages-test.sh, windows-msi-test.sh,
# windows-signing-test.sh), sourced from the repository's root: the build's facts, a fresh
# temporary wine prefix removed at exit, and what the checks read from the prefix.
#   source tests/packaging/windows-lib.sh <name of the test>
source tools/env.sh
# Wine's menu builder would turn the installers' shortcuts into desktop files of the host user.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
build=$PWD/build/windows
source "$build/package-tests.env"
packages=$PWD/build/packages

work=$(mktemp -d "/tmp/reflash-$1.XXXXXX")
export WINEPREFIX=$work/prefix
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The host user's menu entries made for this test's prefix (none may be: checked by finish; other
# prefixes' entries are not this test's).
host_menus() {
    grep -rlF "$WINEPREFIX" "$HOME/.local/share/applications" "$HOME/.config/menus" \
        "$HOME/.local/share/desktop-directories" 2>/dev/null || true
}

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
# The test's verdict, as its exit code.
finish() {
    check "no menu entry made for the host user (winemenubuilder off)" [ -z "$(host_menus)" ]
    if [ "$failures" -ne 0 ]; then
        echo "$1: $failures check(s) failed"
        exit 1
    fi
    echo "$1: all checks passed"
}
# Waits for every program of the prefix to end and the registry to be saved.
settle() { wineserver -w; }

drive_c=$WINEPREFIX/drive_c
installed=$drive_c/"Program Files"/Reflash
installed_win='C:\Program Files\Reflash'
menu=$drive_c/ProgramData/Microsoft/Windows/"Start Menu"/Programs
desktop=$drive_c/users/Public/Desktop
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# A version above the build's, for the upgrade tests (cpack -D CPACK_PACKAGE_VERSION=...).
bumped=$(echo "$REFLASH_VERSION" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')

# The files of a folder, one relative path a line.
files_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }
# The prefix's files, without the temporary folders, and its registry keys: what an install
# and an uninstall may change.
# (A file that goes while find walks the tree, a temporary file of wine's own, is no error.)
prefix_files() {
    (cd "$drive_c" && find . -ignore_readdir_race -mindepth 1 -not -ipath './windows/temp*' -not -ipath './users/*/temp*' \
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
# The key of the (first) installed-programs entry named Reflash.
entry_key() {
    wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' |
        awk -v name="$REFLASH_PRODUCT_NAME" '/^HKEY_/ { key = $0 }
            $1 == "DisplayName" && $2 == "REG_SZ" && substr($0, index($0, "REG_SZ") + 10) == name {
                sub(/^HKEY_LOCAL_MACHINE/, "HKLM", key); print key; exit }'
}
system_path() { reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH; }

# A value of a program's version information (wrestool reads the resource, UTF-16).
version_value() { # file name -> value
    wrestool -x --raw -t16 "$1" 2>/dev/null | iconv -c -f UTF-16LE -t UTF-8 | tr '\0' '\n' |
        awk -v k="$2" 'found && length($0) { print; exit } $0 ~ k "$" { found = 1 }'
}
# Succeeds when each file names the product and the version $1 in its version information.
names_product_version() {
    local version=$1 f ok=0
    shift
    for f in "$@"; do
        local name value
        name=$(version_value "$f" ProductName)
        value=$(version_value "$f" ProductVersion)
        if [ "$name" != "$REFLASH_PRODUCT_NAME" ] || [ "$value" != "$version" ]; then
            echo "      $(basename "$f"): ProductName '$name', ProductVersion '$value'"
            ok=1
        fi
    done
    return $ok
}

expected_files() {
    local uninstaller=$1
    {
        echo ./LICENSE.txt
        echo ./README.txt
        echo ./THIRD-PARTY-NOTICES.txt
        echo ./bin
        echo ./bin/reflash.exe
        [ "$REFLASH_HAS_CLI" = 1 ] && echo ./bin/reflash-cli.exe
        [ "$REFLASH_HAS_CLI" = 1 ] && echo ./reflash-cli.schema.json
        [ "$uninstaller" = 1 ] && echo ./Uninstall.exe
    } | LC_ALL=C sort
}

# Checks what an install put in Program Files\Reflash: the release's files and nothing else
# (the uninstaller with them when $1 is 1), no drop-in library anywhere, and programs that name
# the product and its version. Leaves the installed programs in `programs`.
checks_installed_files() { # uninstaller(0|1) what
    files_of "$installed" >"$work/installed" 2>/dev/null || true
    check "Program Files\\Reflash holds $2, nothing else" \
        cmp -s "$work/installed" <(expected_files "$1")
    check "the drop-in library is not installed" \
        [ -z "$(find "$drive_c" -iname ftd2xx.dll -print -quit)" ]
    programs=("$installed/bin/reflash.exe")
    [ "$REFLASH_HAS_CLI" = 1 ] && programs+=("$installed/bin/reflash-cli.exe")
    check "the programs: ProductName $REFLASH_PRODUCT_NAME, ProductVersion $REFLASH_VERSION" \
        names_product_version "$REFLASH_VERSION" "${programs[@]}"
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

# Packs the Windows release with another version into $work/<dir>: cpack -G <generator>.
pack_version() { # generator version dir
    (cd "$build" && cpack -G "$1" -D CPACK_PACKAGE_VERSION="$2" -B "$work/$3" >"$work/$3.log" 2>&1) || {
        cat "$work/$3.log"
        exit 1
    }
}
