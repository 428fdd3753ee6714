# Shared by the run and test commands: quiet wine, a prepared prefix, a virtual display.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree=d;mshtml=d"}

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
