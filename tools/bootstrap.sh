#!/usr/bin/env bash
# Installs, with apt-get, what a fresh Debian 12 machine lacks for building, testing and
# running the demo. Idempotent: when every package is present it only checks and returns.
# "bootstrap.sh demo" installs only what the demo (tools/run.sh) needs. Installing needs root:
# as another user it goes through sudo, and says so first.
set -euo pipefail

packages=(
  # native build
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # the tidy check (tools/tidy.sh): clang-tidy and its parallel runner, run-clang-tidy
  clang-tidy
  # libraries
  qt6-base-dev libgl-dev libftdi1-dev libusb-1.0-0-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  # reflash-cli: header-only argument parser and JSON (also used by the cross build)
  libcli11-dev nlohmann-json3-dev
  # the service record: SQLite, and its shell for the tests; tcl generates the amalgamation for
  # the cross build from Debian's source package (tools/fetch-sqlite.sh)
  libsqlite3-dev sqlite3 tcl
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # the USB tests: the real libftdi1 and libusb on emulated bridge chips
  umockdev libumockdev-dev
  # headless window tests and screenshots
  xvfb xauth x11-utils xdotool xclip imagemagick libxkbcommon-x11-0 libxcb-cursor0 fonts-dejavu-core
  # release packages (tools/package.sh) and their tests: the icon, the installer, the Debian
  # packages (dpkg-buildflags, dpkg-shlibdeps, file), lintian, a fresh Debian root
  librsvg2-bin icoutils nsis dpkg-dev file lintian debootstrap
  # the MSI (wixl, completed with msitools, which also reads it back in the tests; faketime
  # gives wixl the commit's time for the summary's) and Authenticode signing (a test
  # certificate from openssl)
  wixl msitools faketime osslsigncode openssl
  # the Qt program's end-to-end test: its clicks and keys go through the XTEST extension
  libxtst-dev
  # the release's bills of materials (tools/sbom.py) and their test: the setup unpacked with 7z,
  # the MSI with msitools (above), the bills read with jq
  python3 p7zip-full jq
  # the release's apt repository (tools/publish.sh: reprepro, signed with gpg) and the test of
  # its winget manifest (YAML read by python3-yaml)
  reprepro gnupg python3-yaml
  # the official JSON Schema test suite, which the CLI tests hold their validator to
  json-schema-test-suite
  # the site database over ODBC: unixODBC (isql from unixodbc), the PostgreSQL driver, and the
  # server the tests start on a port of their own (never the package's default cluster)
  unixodbc-dev unixodbc odbc-postgresql postgresql-15
)

# The demo: the Linux program's release build (no tests) and the headless window's tools.
if [ "${1:-}" = demo ]; then
  packages=(
    build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libftdi1-dev libusb-1.0-0-dev
    libcli11-dev nlohmann-json3-dev librsvg2-bin
    xvfb xauth x11-utils xdotool xclip imagemagick libxkbcommon-x11-0 libxcb-cursor0 fonts-dejavu-core
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
# The cross build's SQLite (pinned, checked), once the packages are there.
fetch_sqlite() {
  [ "${1:-}" = demo ] || "$(dirname "$0")/fetch-sqlite.sh" >/dev/null
}
if [ ${#missing[@]} -eq 0 ]; then
  fetch_sqlite "${1:-}"
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "bootstrap: installing these packages needs root: run this command as root" >&2
    exit 1
  fi
  echo "bootstrap: installing needs root: running apt-get through sudo (it may ask for your password)"
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fetch_sqlite "${1:-}"
