#!/usr/bin/env bash
# Installs, with apt-get, what a fresh Debian 12 machine lacks for building, testing and
# running the demo. Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  # native build
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries
  qt6-base-dev libgl-dev libftdi1-dev libusb-1.0-0-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # headless window tests and screenshots
  xvfb xauth x11-utils xdotool xclip imagemagick libxkbcommon-x11-0 libxcb-cursor0 fonts-dejavu-core
  # the Qt program's end-to-end test: its clicks and keys go through the XTEST extension
  libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
