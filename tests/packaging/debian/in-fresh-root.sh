#!/usr/bin/env bash
# The Debian packages' test inside a fresh Debian 12 root with udev installed but not running
# (tests/packaging/debian-package-test.sh makes the root and runs this in it as root, with the
# packages of this version and of a bumped one, the drop-in library and tests.env in
# /tmp/package-test/). In two rounds, each measured against the root as it was before it:
#   1. reflash-cli alone: apt-get installs it with its dependencies from the archive and no Qt
#      package; the running udev is asked to reload; reflash-cli list and reset work on the
#      drop-in libftd2xx.so installed as the maker's library would be, in /usr/local/lib; purged
#      where udev is installed but does not run, it prints no error and leaves nothing.
#      The maker's library is also found on LD_LIBRARY_PATH alone, and in /usr/local/lib before
#      ldconfig has run; the udev rule gives plugdev and the active session (uaccess) access.
#   2. reflash with reflash-cli: the files are where Debian wants them (the copyright files'
#      Files patterns name the packages' own files); the window runs the reset headless (Xvfb,
#      xdotool): the memo shows "ret code 1"; run by an unprivileged user, reflash-cli and the
#      window (closed with close-window.pl) read /etc/reflash/KESTRA.INI, keep its value in the
#      user's ~/.config/reflash/KESTRA.INI, prefer that one at the next run, and write nothing
#      beside themselves (no error where an old KESTRA.INI is there); both packages upgrade to
#      the bumped version; purged where udev runs, udev is asked to reload and nothing is left.
#   3. from the apt repository (tools/publish.sh, apt-1/ of this version and apt-2/ of the bumped
#      one, signed with a throwaway key, reflash-archive-keyring.asc): added with signed-by,
#      a repository signed by another key is refused, reflash-cli installs with apt-get and
#      upgrades with apt-get upgrade; removed, it leaves nothing.
set -uo pipefail
cd /tmp/package-test || exit 1
source ./tests.env
export DEBIAN_FRONTEND=noninteractive

failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
seconds() { echo "      ($((SECONDS - $1)) s)"; }
# The root's files, without what changes by itself (logs, caches, apt's and dpkg's own state).
root_files() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
        -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg \
        -o -path /root \) -prune -o -print | LC_ALL=C sort
}
# The files in the root now that were not in the snapshot $1.
added_since() { root_files | LC_ALL=C comm -13 "$1" -; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

cli_deb=./reflash-cli_${REFLASH_VERSION}_amd64.deb
window_deb=./reflash_${REFLASH_VERSION}_amd64.deb
bumped_cli_deb=./reflash-cli_${REFLASH_BUMPED}_amd64.deb
bumped_window_deb=./reflash_${REFLASH_BUMPED}_amd64.deb

# What the packages given need from the archive, as apt resolves it, installed before them: then
# the root before their install differs from the root after their purge only by what they (their
# files, their scripts, their programs' runs) leave behind. The list goes to $1.
install_dependencies() {
    local list=$1
    shift
    local t=$SECONDS
    apt-get install -s "$@" 2>/dev/null |
        awk '/^Inst / && $2 != "reflash" && $2 != "reflash-cli" { print $2 }' >"$list"
    # shellcheck disable=SC2046
    apt-get install -y -q $(cat "$list") >"$list.log" 2>&1 || {
        cat "$list.log"
        echo "FAIL  the dependencies of $* do not install"
        exit 1
    }
    seconds $t
}
# apt-get install of the packages given; the log to $1.
install_packages() {
    local log=$1
    shift
    local t=$SECONDS rc
    apt-get install -y -q "$@" >"$log" 2>&1
    rc=$?
    seconds $t
    [ $rc -eq 0 ] || { cat "$log"; echo "FAIL  apt-get install $* fails"; exit 1; }
}
set_up_lines() { grep '^Setting up ' "$1" | awk '{ print $3 }' | LC_ALL=C sort | tr '\n' ' '; }

# udev as the maintainer scripts see it. The root has udev installed but not running, as in a
# container whose image was made where udev had run: /run/udev with its control socket, which
# nothing answers on (udev_stops). udev_runs makes it look running to the scripts: a udevadm
# that answers and notes its calls, first on the PATH that apt gives dpkg (/usr/sbin; the real
# one stays in /usr/bin).
fake_udevadm=/usr/sbin/udevadm
[ ! -e "$fake_udevadm" ] || { echo "$fake_udevadm is there already: the test would replace it"; exit 1; }
udev_stops() {
    rm -f "$fake_udevadm" udevadm.log /run/udev/control
    mkdir -p /run/udev
    perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => "/run/udev/control", Listen => 1)
        or die "cannot make the control socket: $!\n"' || exit 1
}
udev_runs() {
    cat >"$fake_udevadm" <<'UDEVADM'
#!/bin/sh
echo "$*" >>/tmp/package-test/udevadm.log
UDEVADM
    chmod 755 "$fake_udevadm"
    rm -f udevadm.log
}
udev_reloaded() {
    grep -qx 'control --reload-rules' udevadm.log &&
        grep -q "^trigger .*--attr-match=idVendor=0403 --action=$1\$" udevadm.log
}
# The drop-in library where the maker's libftd2xx.so would be, and away again with its files.
dropin_in() {
    cp libftd2xx.so /usr/local/lib/libftd2xx.so
    ldconfig
}
dropin_out() {
    rm -f /usr/local/lib/libftd2xx.so /usr/local/lib/virtual-plates.txt \
        /usr/local/lib/virtual-plates.txt.lock
    ldconfig
}
# apt-get purge of the packages given, checked: none of their files left; the log to purge.log.
purge_packages() {
    local package left="" t=$SECONDS rc
    for package in "$@"; do dpkg -L "$package"; done >owned.txt
    apt-get purge -y -q "$@" >purge.log 2>&1
    rc=$?
    seconds $t
    [ $rc -eq 0 ] || cat purge.log
    check "apt-get purge $* succeeds" [ $rc -eq 0 ]
    for package in "$@"; do
        check "dpkg knows no $package any more" bash -c "! dpkg -s $package >/dev/null 2>&1"
    done
    while read -r f; do
        [ -d "$f" ] || [ ! -e "$f" ] || left+=" $f"
    done <owned.txt
    check "none of the packages' files is left" [ -z "$left" ]
    [ -z "$left" ] || echo "      left:$left"
}
no_file_added_since() {
    local added
    added=$(added_since "$1")
    check "no file that was not there before the install" [ -z "$added" ]
    [ -z "$added" ] || echo "$added" | sed 's/^/      left: /'
}
# reflash-cli reset on the drop-in's plate with the value $1: exit 0, the value in cell 16.
cli_resets() {
    local rc
    rm -f /usr/local/lib/virtual-plates.txt
    reflash-cli reset --value "$1" --verify >cli.log 2>&1
    rc=$?
    sed 's/^/      /' cli.log
    [ "$rc" = 0 ] && grep -q "^eeprom\.0x10 = 0$1" /usr/local/lib/virtual-plates.txt
}

start=$SECONDS
apt-get update -qq || { echo "apt-get update failed"; exit 1; }
udev_stops
udev_installed_not_running() { installed udev && ! udevadm control --ping 2>/dev/null; }
check "udev is installed, its control socket there, and it does not run" udev_installed_not_running

echo "== 1. reflash-cli alone: its dependencies, from the archive"
install_dependencies cli-dependencies.txt "$cli_deb"
echo "      $(wc -l <cli-dependencies.txt) package(s)"
no_qt() { ! grep -Eq '^(libqt|qt6)' cli-dependencies.txt && ! dpkg -l 'libqt6*' 2>/dev/null | grep -q '^ii'; }
check "no Qt package among them, nor in the root" no_qt
root_files >before-cli.txt
udev_runs

echo "== apt-get install $cli_deb"
install_packages install-cli.log "$cli_deb"
check "apt-get set up reflash-cli and nothing else" [ "$(set_up_lines install-cli.log)" = "reflash-cli " ]
check "the install made the running udev reload its rules and look at the plates' bridges again" \
    udev_reloaded add
check "/usr/bin/reflash-cli" test -x /usr/bin/reflash-cli
check "no window: /usr/bin/reflash is not there" test ! -e /usr/bin/reflash
check "reflash-cli(1), of this version, pointing to the user guide" bash -c \
    "zcat /usr/share/man/man1/reflash-cli.1.gz | grep -q '^\.TH REFLASH-CLI 1 .*\"reflash $REFLASH_VERSION\"' &&
     zcat /usr/share/man/man1/reflash-cli.1.gz | grep -q '/usr/share/doc/reflash-cli/README\.txt'"
for f in README.txt copyright changelog.gz reflash-cli.schema.json; do
    check "/usr/share/doc/reflash-cli/$f" test -s "/usr/share/doc/reflash-cli/$f"
done
check "the udev rule in /usr/lib/udev/rules.d" test -f /usr/lib/udev/rules.d/99-reflash-ftdi.rules
# Each of its rules: the plugdev group, and the session's ACL (the uaccess tag and its builtin).
rule_grants_both() {
    local rules
    rules=$(grep -c 'ATTRS{idVendor}=="0403"' /usr/lib/udev/rules.d/99-reflash-ftdi.rules)
    [ "$rules" -gt 0 ] &&
        [ "$(grep 'ATTRS{idVendor}=="0403"' /usr/lib/udev/rules.d/99-reflash-ftdi.rules |
            grep 'GROUP="plugdev"' | grep 'TAG+="uaccess"' | grep -c 'RUN{builtin}+="uaccess"')" = "$rules" ]
}
check "each udev rule grants plugdev and the active session (uaccess)" rule_grants_both
# udev reads every rules file for a test run; one it cannot parse it names.
rule_parses() {
    udevadm test --action=add /sys/class/net/lo >udevadm-test.log 2>&1
    grep -q '99-reflash-ftdi.rules' udevadm-test.log && ! grep -i '99-reflash-ftdi.rules.*\(invalid\|error\|ignor\|unknown\)' udevadm-test.log
}
check "udev reads the rule without complaint (udevadm test)" rule_parses
rule_parses || grep -i 'reflash' udevadm-test.log | sed 's/^/      /'

echo "== the installed reflash-cli on the drop-in library"
dropin_in
reflash-cli list >list.log 2>&1
rc=$?
sed 's/^/      /' list.log
check "reflash-cli list exits 0 and shows the virtual plate of card 88" \
    bash -c "[ $rc = 0 ] && grep -q 'VBP00001' list.log && grep -q 'plate: card 88' list.log"
check "reflash-cli reset --value 5 --verify exits 0, cell 16 holds 5" cli_resets 5
dropin_out
# The maker's library where only LD_LIBRARY_PATH names its folder, then where the maker's
# installer puts it without running ldconfig.
lists_virtual_plate() {
    local out
    out=$(env "$@" reflash-cli list 2>&1)
    grep -q VBP00001 <<<"$out"
}
mkdir /opt/maker-lib
cp libftd2xx.so /opt/maker-lib/
no_virtual_plate() { ! lists_virtual_plate; }
check "without the library on any path, list shows no virtual plate" no_virtual_plate
check "with it on LD_LIBRARY_PATH only, list shows the virtual plate" lists_virtual_plate LD_LIBRARY_PATH=/opt/maker-lib
rm -rf /opt/maker-lib
cp libftd2xx.so /usr/local/lib/libftd2xx.so
check "in /usr/local/lib before ldconfig has run, list shows the virtual plate" lists_virtual_plate
dropin_out

echo "== apt-get purge reflash-cli, where udev is installed but does not run"
udev_stops
purge_packages reflash-cli
quiet_purge() { ! grep -Eiq 'fail|error|warning' purge.log; }
check "the purge printed no error (no \"Failed to send reload request\")" quiet_purge
quiet_purge || sed 's/^/      /' purge.log
no_file_added_since before-cli.txt

echo "== 2. reflash with reflash-cli: the window's dependencies, from the archive"
install_dependencies window-dependencies.txt "$cli_deb" "$window_deb"
echo "      $(wc -l <window-dependencies.txt) package(s)"
root_files >before-window.txt
udev_runs

echo "== apt-get install $window_deb $cli_deb"
install_packages install-window.log "$window_deb" "$cli_deb"
check "apt-get set up reflash and reflash-cli and nothing else" \
    [ "$(set_up_lines install-window.log)" = "reflash reflash-cli " ]
check "reflash depends on reflash-cli of its version" \
    bash -c "dpkg-query -W -f='\${Depends}' reflash | grep -q 'reflash-cli (= $REFLASH_VERSION)'"
check "/usr/bin/reflash" test -x /usr/bin/reflash
check "the desktop entry" grep -q '^Exec=reflash$' /usr/share/applications/reflash.desktop
check "the icon in the hicolor theme" \
    test -f /usr/share/icons/hicolor/48x48/apps/reflash.png -a \
    -f /usr/share/icons/hicolor/scalable/apps/reflash.svg
check "reflash(1), of this version, pointing to the user guide" bash -c \
    "zcat /usr/share/man/man1/reflash.1.gz | grep -q '^\.TH REFLASH 1 .*\"reflash $REFLASH_VERSION\"' &&
     zcat /usr/share/man/man1/reflash.1.gz | grep -q '/usr/share/doc/reflash/README\.txt'"
for f in README.txt copyright changelog.gz; do
    check "/usr/share/doc/reflash/$f" test -s "/usr/share/doc/reflash/$f"
done
# A Files pattern of a copyright file that matches none of its package's files.
unmatched_patterns() {
    local package=$1 pattern file found patterns
    # Split into words, not globbed against this folder.
    read -ra patterns <<<"$(sed -n 's/^Files: *//p' "/usr/share/doc/$package/copyright" | tr '\n' ' ')"
    for pattern in "${patterns[@]}"; do
        found=0
        while read -r file; do
            # shellcheck disable=SC2053
            [[ ${file#/} == $pattern ]] && { found=1; break; }
        done < <(dpkg -L "$package")
        [ $found = 1 ] || echo "$package: $pattern"
    done
}
for package in reflash-cli reflash; do
    unmatched=$(unmatched_patterns "$package")
    check "$package's copyright: every Files pattern names files of the package" [ -z "$unmatched" ]
    [ -z "$unmatched" ] || echo "$unmatched" | sed 's/^/      matches nothing: /'
done

echo "== the installed reflash, headless, on the drop-in library"
dropin_in
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >xvfb.log 2>&1 &
xvfb=$!
export DISPLAY=$display XDG_RUNTIME_DIR=/tmp/package-test/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
reflash 2>reflash.log &
program=$!
window=""
for _ in $(seq 150); do
    window=$(xdotool search --name '^Zelvant TEST$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
done
line=""
if [ -n "$window" ]; then
    # "Raz " at its place in the window, then the memo's text through the clipboard, as the run
    # command reads it.
    xdotool mousemove --window "$window" 300 121 click 1
    for _ in $(seq 100); do
        sleep 0.1
        xdotool mousemove --window "$window" 120 70 click 1 key --clearmodifiers ctrl+a ctrl+c
        line=$(xclip -o -selection clipboard 2>/dev/null || true)
        case "$line" in "ret code "*) break ;; esac
    done
fi
kill "$program" 2>/dev/null
wait "$program" 2>/dev/null
echo "      memo: $line"
check "reflash resets the virtual plate: ret code 1" [ "$line" = "ret code 1" ]
check "the plate's cell 16 holds the value box's 3" \
    grep -q '^eeprom\.0x10 = 03' /usr/local/lib/virtual-plates.txt
[ "$line" = "ret code 1" ] || { echo "      reflash's diagnostics:"; sed 's/^/      /' reflash.log; }
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null

echo "== installed, run by a user who may not write /usr/bin: the settings of /etc/reflash, then the user's"
t=$SECONDS
# User nobody, with a home, a runtime folder and the drop-in library (on LD_LIBRARY_PATH, where
# its plates file can be written) of its own under /tmp, which the root's file lists leave out.
tech=/tmp/package-test/tech
mkdir -p "$tech/home" "$tech/lib" "$tech/run"
cp libftd2xx.so "$tech/lib/"
chown -R nobody:nogroup "$tech"
chmod 700 "$tech/run"
mkdir /etc/reflash
printf '[Main]\r\ndebug_index=0x1F\r\n' >/etc/reflash/KESTRA.INI
# Where the programs used to look: beside themselves, which this user reads but cannot write back.
printf '[main]\r\ndebug_index=5\r\n' >/usr/bin/KESTRA.INI
display=":$((90 + RANDOM % 100))"
as_tech() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups env -i HOME="$tech/home" LANG=C.UTF-8 \
        PATH=/usr/bin:/bin LD_LIBRARY_PATH="$tech/lib" XDG_RUNTIME_DIR="$tech/run" DISPLAY="$display" "$@"
}
user_settings=$tech/home/.config/reflash/KESTRA.INI
holds_31() { [ "$(tr -d '\r' 2>/dev/null <"$user_settings")" = "$(printf '[Main]\ndebug_index=31')" ]; }
others_untouched() { # the machine's file holding $1, the one beside the program 5
    [ "$(cat /etc/reflash/KESTRA.INI)" = "$(printf '[Main]\r\ndebug_index=%s\r' "$1")" ] &&
        [ "$(cat /usr/bin/KESTRA.INI)" = "$(printf '[main]\r\ndebug_index=5\r')" ]
}
tech_cli() {
    local rc=0
    as_tech reflash-cli --quiet list >tech-cli.out 2>tech-cli.err || rc=$?
    sed 's/^/      /' tech-cli.err
    [ $rc = 0 ] && [ ! -s tech-cli.err ] && grep -q VBP00001 tech-cli.out
}
check "reflash-cli list as nobody: exit 0, the plate listed, nothing on standard error" tech_cli
check "  it made ~/.config/reflash/KESTRA.INI with /etc/reflash's value: debug_index=31" holds_31
no_log_made() { [ ! -e "$tech/home/.local/state" ]; }
check "  /etc/reflash/KESTRA.INI and /usr/bin/KESTRA.INI as they were" others_untouched 0x1F
check "  no log made (the log is appended to only where it exists)" no_log_made
# The next run, the window's, with another machine-wide value: the user's stays.
printf '[Main]\r\ndebug_index=7\r\n' >/etc/reflash/KESTRA.INI
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >xvfb.log 2>&1 &
xvfb=$!
for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
tech_window() {
    local program window="" rc=0
    as_tech reflash 2>tech-window.log &
    program=$!
    for _ in $(seq 150); do
        window=$(DISPLAY=$display xdotool search --name '^Zelvant TEST$' 2>/dev/null | head -1) &&
            [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] && DISPLAY=$display perl close-window.pl "$window"
    # Closed, it writes its settings back and ends; an error box would keep it open.
    for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
    kill "$program" 2>/dev/null && echo "      still running: ended"
    wait "$program" || rc=$?
    sed 's/^/      /' tech-window.log
    [ -n "$window" ] && [ $rc = 0 ] && ! grep -Eq 'Erreur|Cannot' tech-window.log
}
check "reflash as nobody, its window closed: exit 0, no error (no box, no \"Cannot ...\")" tech_window
check "  the user's file keeps 31 over /etc/reflash's 7" holds_31
check "  /etc/reflash/KESTRA.INI and /usr/bin/KESTRA.INI as they were" others_untouched 7
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf /etc/reflash /usr/bin/KESTRA.INI "$tech"
seconds $t

echo "== an upgrade of both to $REFLASH_BUMPED"
rm -f udevadm.log
install_packages upgrade.log "$bumped_window_deb" "$bumped_cli_deb"
check "both upgraded in place from $REFLASH_VERSION" bash -c \
    "grep -q '^Unpacking reflash ($REFLASH_BUMPED) over ($REFLASH_VERSION)' upgrade.log &&
     grep -q '^Unpacking reflash-cli ($REFLASH_BUMPED) over ($REFLASH_VERSION)' upgrade.log"
check "both of version $REFLASH_BUMPED" \
    [ "$(version_of reflash) $(version_of reflash-cli)" = "$REFLASH_BUMPED $REFLASH_BUMPED" ]
check "the upgrade made the running udev reload its rules" udev_reloaded add
check "the upgraded reflash-cli resets the plate to 7" cli_resets 7
check "the upgraded programs and the udev rule are there" \
    test -x /usr/bin/reflash -a -x /usr/bin/reflash-cli -a -f /usr/lib/udev/rules.d/99-reflash-ftdi.rules
dropin_out

echo "== apt-get purge reflash reflash-cli, where udev runs"
rm -f udevadm.log
purge_packages reflash reflash-cli
check "the purge made the running udev reload its rules and look at the plates' bridges again" \
    udev_reloaded change
udev_stops
no_file_added_since before-window.txt

echo "== 3. the apt repository, added with signed-by"
root_files >before-apt.txt
keyring=/etc/apt/keyrings/reflash-archive-keyring.asc
list=/etc/apt/sources.list.d/reflash.list
made_keyrings=0
[ -d /etc/apt/keyrings ] || { mkdir -p /etc/apt/keyrings; made_keyrings=1; }
cp reflash-archive-keyring.asc "$keyring"
chmod 644 "$keyring"
echo "deb [signed-by=$keyring] file:/srv/reflash-apt bookworm main" >"$list"
# The repository as a web server would serve it: $1 is apt-1, apt-2 or apt-other.
serve() {
    rm -rf /srv/reflash-apt
    cp -r "$1" /srv/reflash-apt
    chmod -R a+rX /srv/reflash-apt
}
# apt-get update of this repository's list alone (the archive's lists stay as they are).
update_repository() {
    apt-get update -q -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts=- \
        -o APT::Get::List-Cleanup=0 >update.log 2>&1
}
# The version apt would install, empty for none.
candidate() { apt-cache policy reflash-cli 2>/dev/null | awk '/Candidate:/ && $2 != "(none)" { print $2 }'; }
serve apt-other
rc=0
update_repository || rc=$?
sed 's/^/      /' update.log | grep -E '^ *(E|W):' | head -3
check "a repository signed by another key is refused (apt-get update fails, nothing to install)" \
    bash -c "[ $rc -ne 0 ] && [ -z '$(candidate)' ]"
serve apt-1
rc=0
update_repository || rc=$?
check "the repository signed by its key updates without error or warning" \
    bash -c "[ $rc -eq 0 ] && ! grep -Eq '^(E|W):' update.log"
[ $rc -eq 0 ] || sed 's/^/      /' update.log
check "apt offers reflash-cli $REFLASH_VERSION from it" [ "$(candidate)" = "$REFLASH_VERSION" ]
install_packages install-apt.log reflash-cli
check "apt-get install reflash-cli installs $REFLASH_VERSION, and it runs" \
    bash -c "[ '$(version_of reflash-cli)' = '$REFLASH_VERSION' ] && reflash-cli --version >/dev/null"
serve apt-2
rc=0
update_repository || rc=$?
check "the next version's repository updates" [ $rc -eq 0 ]
t=$SECONDS
# Against this repository's list alone: the archive's packages, which a base root made earlier
# may lag behind, stay as they are.
apt-get upgrade -y -q -o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts=- >upgrade-apt.log 2>&1
rc=$?
seconds $t
[ $rc -eq 0 ] || cat upgrade-apt.log
check "apt-get upgrade takes reflash-cli to $REFLASH_BUMPED" \
    bash -c "[ $rc -eq 0 ] && [ '$(version_of reflash-cli)' = '$REFLASH_BUMPED' ] &&
             grep -q '^Unpacking reflash-cli ($REFLASH_BUMPED) over ($REFLASH_VERSION)' upgrade-apt.log"
udev_stops
purge_packages reflash-cli
rm -rf /srv/reflash-apt "$list" "$keyring"
[ $made_keyrings = 0 ] || rmdir /etc/apt/keyrings
no_file_added_since before-apt.txt

echo "      (in the root: $((SECONDS - start)) s)"
[ "$failures" -eq 0 ] || { echo "debian packages: $failures check(s) failed"; exit 1; }
echo "debian packages: all checks in the fresh root passed"
