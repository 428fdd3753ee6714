#!/usr/bin/env bash
# The Debian packages' test inside a fresh Debian 12 root with udev installed but not running
# (tests/packaging/debian-package-test.sh makes the root and runs this in it as root, with the
# packages of this version and of a bumped one, the drop-in library and tests.env in
# /tmp/package-test/). In two rounds, each measured against the root as it was before it:
#   1. reflash-cli alone: apt-get installs it with its dependencies from the archive and no Qt
#      package; the running udev is asked to reload; reflash-cli list and reset work on the
#      drop-in libftd2xx.so installed as the maker's library would be, in /usr/local/lib; purged
#      where udev is installed but does not run, it prints no error and leaves nothing.
#   2. reflash with reflash-cli: the files are where Debian wants them; the window runs the reset
#      headless (Xvfb, xdotool): the memo shows "ret code 1"; both packages upgrade to the bumped
#      version; purged where udev runs, udev is asked to reload and nothing is left.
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

echo "== the installed reflash-cli on the drop-in library"
dropin_in
reflash-cli list >list.log 2>&1
rc=$?
sed 's/^/      /' list.log
check "reflash-cli list exits 0 and shows the virtual plate of card 88" \
    bash -c "[ $rc = 0 ] && grep -q 'VBP00001' list.log && grep -q 'plate: card 88' list.log"
check "reflash-cli reset --value 5 --verify exits 0, cell 16 holds 5" cli_resets 5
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

echo "      (in the root: $((SECONDS - start)) s)"
[ "$failures" -eq 0 ] || { echo "debian packages: $failures check(s) failed"; exit 1; }
echo "debian packages: all checks in the fresh root passed"
