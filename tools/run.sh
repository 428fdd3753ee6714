#!/usr/bin/env bash
# The demo: builds the program and starts it on a virtual plate. The program and the drop-in
# D2XX library built from the virtual devices go into build/demo/; the library's plates file,
# build/demo/virtual-plates.txt, keeps what a reset wrote into the plate for the next run.
#
# With a display the window opens there: press "Raz ". Without one (a server, CI) the same
# program runs on a private Xvfb server; "Raz " is clicked for you, the memo's line and the
# diagnostics are printed, and a screenshot is saved to build/demo/reflash-window.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
# Only what the demo needs (the test command installs the rest); installing needs root or sudo.
bash tools/bootstrap.sh demo

# The program and the drop-in library only: the tests are the test command's.
cmake --preset linux-release -DREFLASH_TESTS=OFF >/dev/null
cmake --build --preset linux-release --target reflash ftd2xx_dropin -j "$(nproc)"
demo=build/demo
mkdir -p "$demo"
cp -f build/linux-release/src/app/qt/reflash "$demo/reflash"
cp -f build/linux-release/dropin/libftd2xx.so "$demo/libftd2xx.so"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec "$demo/reflash"
fi

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
program=""
trap 'kill $program $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$demo/reflash" 2>"$demo/diagnostics.log" &
program=$!
window=""
for _ in $(seq 100); do
    window=$(xdotool search --name '^Zelvant TEST$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "the window did not open"; cat "$demo/diagnostics.log"; exit 1; }

# "Raz " at its place in the window (256, 109; 89 x 25), then wait for the memo's line: the
# reset takes about 1.5 s of the plate's fixed pauses.
xdotool mousemove --window "$window" 300 121 click 1
line=""
for _ in $(seq 100); do
    sleep 0.1
    # The memo's text, through the clipboard: select all in Memo1 and copy.
    xdotool mousemove --window "$window" 120 70 click 1 key --clearmodifiers ctrl+a ctrl+c
    line=$(xclip -o -selection clipboard 2>/dev/null || true)
    case "$line" in "ret code "*) break ;; esac
done
# The memo as the user sees it: the selection made to copy the text is undone (the caret to the
# end), the focus goes back to "Raz ", and the pointer out of the way.
xdotool key --clearmodifiers ctrl+End Tab mousemove 0 0
sleep 0.3
import -window "$window" "$demo/reflash-window.png"
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
program=""

echo "== diagnostics"
cat "$demo/diagnostics.log"
echo "== memo"
echo "$line"
cell=$(awk -F' = ' '/^eeprom\.0x10 = /{split($2, b, " "); print b[1]; exit}' "$demo/virtual-plates.txt" 2>/dev/null || true)
echo "== the plate's cell 16 now holds 0x${cell:-??} (kept in $demo/virtual-plates.txt)"
echo "== screenshot: $demo/reflash-window.png"
case "$line" in "ret code "*) ;; *) echo "no result line in the memo"; exit 1 ;; esac
