#!/usr/bin/env bash
# The Debian package's test inside a fresh Debian 12 root (tests/packaging/debian-package-test.sh
# makes the root and runs this in it as root, with the package and the drop-in library in
# /tmp/package-test/ and tests.env there):
#   - apt-get install ./reflash_<version>_amd64.deb, its dependencies resolved from the archive
#     alone (and installed first, so that the purge below is measured against them);
#   - the files are where Debian wants them;
#   - the installed reflash runs the reset headless (Xvfb, xdotool) on the drop-in libftd2xx.so
#     installed as the maker's library would be, in /usr/local/lib: the memo shows "ret code 1";
#     so does reflash-cli reset (exit 0) where the package has it;
#   - apt-get purge leaves no file that the install or the runs added.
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

start=$SECONDS
apt-get update -qq || { echo "apt-get update failed"; exit 1; }
deb=./reflash_${REFLASH_VERSION}_amd64.deb

# What the package needs, as apt resolves it for the package from the archive, installed first:
# then the root before the package's install differs from the root after its purge only by what
# the package (its files, its scripts, its programs' runs) leaves behind.
echo "== the package's dependencies, from the archive"
t=$SECONDS
apt-get install -s "$deb" 2>/dev/null | awk '/^Inst / && $2 != "reflash" { print $2 }' >dependencies.txt
# shellcheck disable=SC2046
apt-get install -y -q $(cat dependencies.txt) >dependencies.log 2>&1 || {
    cat dependencies.log
    echo "FAIL  the package's dependencies do not install"
    exit 1
}
seconds $t
echo "ok    $(wc -l <dependencies.txt) package(s)"
# A running udev, as the maintainer scripts see it (/run/udev and udevadm), for the install: a
# udevadm that notes its calls, first on the PATH that apt gives dpkg. The purge below runs
# without /run/udev, as in a chroot or a container.
mkdir -p /run/udev
cat >/usr/sbin/udevadm <<'UDEVADM'
#!/bin/sh
echo "$*" >>/tmp/package-test/udevadm.log
UDEVADM
chmod 755 /usr/sbin/udevadm
root_files >before.txt

echo "== apt-get install $deb"
t=$SECONDS
apt-get install -y -q "$deb" >install.log 2>&1
rc=$?
seconds $t
[ $rc -eq 0 ] || { cat install.log; echo "FAIL  the package does not install"; exit 1; }
only_reflash_set_up() {
    [ "$(grep -c '^Setting up' install.log)" = 1 ] && grep -q '^Setting up reflash ' install.log
}
check "apt-get installed the package and nothing else" only_reflash_set_up

udev_reloaded() {
    grep -qx 'control --reload-rules' udevadm.log &&
        grep -q '^trigger .*--attr-match=idVendor=0403' udevadm.log
}
check "the install made the running udev reload its rules and look at the plates' bridges again" \
    udev_reloaded
check "/usr/bin/reflash" test -x /usr/bin/reflash
if [ "$REFLASH_HAS_CLI" = 1 ]; then
    check "/usr/bin/reflash-cli" test -x /usr/bin/reflash-cli
    check "reflash-cli(1)" test -f /usr/share/man/man1/reflash-cli.1.gz
fi
check "the udev rule in /usr/lib/udev/rules.d" test -f /usr/lib/udev/rules.d/99-reflash-ftdi.rules
check "the desktop entry" grep -q '^Exec=reflash$' /usr/share/applications/reflash.desktop
check "the icon in the hicolor theme" \
    test -f /usr/share/icons/hicolor/48x48/apps/reflash.png -a \
    -f /usr/share/icons/hicolor/scalable/apps/reflash.svg
check "reflash(1)" bash -c 'zcat /usr/share/man/man1/reflash.1.gz | grep -q "^\.TH REFLASH 1"'
check "the copyright file" test -f /usr/share/doc/reflash/copyright
check "reflash-cli's JSON Schema" test -f /usr/share/doc/reflash/reflash-cli.schema.json

echo "== the installed reflash, headless, on the drop-in library"
cp libftd2xx.so /usr/local/lib/libftd2xx.so
ldconfig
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

if [ "$REFLASH_HAS_CLI" = 1 ]; then
    rm -f /usr/local/lib/virtual-plates.txt
    reflash-cli reset >cli.log 2>&1
    rc=$?
    sed 's/^/      /' cli.log
    check "reflash-cli reset exits 0" [ "$rc" = 0 ]
fi
rm -f /usr/local/lib/libftd2xx.so /usr/local/lib/virtual-plates.txt /usr/local/lib/virtual-plates.txt.lock
ldconfig

echo "== apt-get purge reflash"
dpkg -L reflash >owned.txt
rm -rf /run/udev udevadm.log
t=$SECONDS
apt-get purge -y -q reflash >purge.log 2>&1
rc=$?
seconds $t
check "purged, where udev does not run" [ $rc -eq 0 -a ! -e udevadm.log ]
check "dpkg knows no reflash any more" bash -c '! dpkg -s reflash >/dev/null 2>&1'
left=""
while read -r f; do
    [ -d "$f" ] || [ ! -e "$f" ] || left+=" $f"
done <owned.txt
check "none of the package's files is left" [ -z "$left" ]
[ -z "$left" ] || echo "      left:$left"
root_files >after.txt
added=$(LC_ALL=C comm -13 before.txt after.txt)
check "no file that was not there before the install" [ -z "$added" ]
[ -z "$added" ] || echo "$added" | sed 's/^/      left: /'

echo "      (in the root: $((SECONDS - start)) s)"
[ "$failures" -eq 0 ] || { echo "debian package: $failures check(s) failed"; exit 1; }
echo "debian package: all checks in the fresh root passed"
