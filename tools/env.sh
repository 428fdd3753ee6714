# Shared by the run and test commands: quiet wine, a prepared prefix, a virtual display.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree=d;mshtml=d"}
# Wine gives file names to the host in the locale's character set: a UTF-8 one, so that a name
# outside ASCII (the tests' accented folders) can be made. A fresh machine may set none.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
*UTF-8* | *utf8*) ;;
*) export LC_ALL=C.UTF-8 ;;
esac

# Creates the wine prefix once; a first run under a display was seen to lose console output.
prepare_wine() {
    local prefix=${WINEPREFIX:-$HOME/.wine}
    [ -f "$prefix/system.reg" ] || wineboot --init >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
}

# Runs a command with an X display: the caller's own, or a private Xvfb server for its length.
with_display() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        "$@"
    else
        xvfb-run -a -s "-screen 0 1024x768x24" "$@"
    fi
}
