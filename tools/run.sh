#!/usr/bin/env bash
# Builds and starts the program. With a display the window opens there; without one (a
# server, CI) the program runs under a private Xvfb server, and a screenshot of its window is
# saved to build/reflash-window.png before it is closed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
bash tools/bootstrap.sh

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target reflash -j "$(nproc)"
program=build/linux-release/src/app/qt/reflash

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    exec "$program"
fi

shot=build/reflash-window.png
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
program_pid=""
trap 'kill $program_pid $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

DISPLAY=$display "$program" &
program_pid=$!
for _ in $(seq 100); do
    DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"Zelvant TEST"' && break
    sleep 0.1
done
sleep 0.5
DISPLAY=$display import -window root "$shot"
echo "no display: the window ran on a virtual one; screenshot in $shot"
