#!/usr/bin/env bash
# Checks the format (clang-format), the layers and clang-tidy's findings, builds both platforms
# with warnings as errors and runs every test: the Linux suite natively (AddressSanitizer and
# UndefinedBehaviorSanitizer), the portable and the threaded tests (the bridge's reader thread
# over the drop-in library, in process and in reflash-cli) again under ThreadSanitizer, a short
# run of each fuzzer, and the Windows suite under wine with a virtual X display.
# Does its own set-up on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh
bash tools/bootstrap.sh

jobs=$(nproc)

echo "== Format: every tracked .cpp and .h as clang-format writes it"
bash tools/check-format.sh

echo "== Layers: no include of src/ runs up the order of src/layers.txt"
bash tools/check-layers.sh

echo "== Linux: configure, build, test"
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug -j "$jobs"

echo "== Tidy: clang-tidy on src/ (.clang-tidy), Linux and Windows sources"
bash tools/tidy.sh

ctest --preset linux-debug -j "$jobs"

echo "== Linux: the portable and the threaded tests under ThreadSanitizer"
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan -j "$jobs"

echo "== Fuzzers (libFuzzer, ASan + UBSan): a short smoke run of each"
bash fuzz/run.sh "${FUZZ_SMOKE_SECONDS:-15}"

echo "== Windows: configure, build, test under wine"
prepare_wine
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# Under wine, on a loaded machine, a test now and then fails once and passes when run again (seen:
# a test program ending at once with no output); the same tests run natively above, under ASan
# and TSan, without it. Such a test gets one more run, and the line below names it, so that a
# fault that comes back is seen.
with_display ctest --preset windows -j "$jobs" --repeat until-pass:2 | tee build/windows-tests.log
grep -E "Test +#[0-9]+: .*\*\*\*(Failed|Exception)" build/windows-tests.log |
  sed 's/^/run again under wine after: /' || true

echo "== Packages: build, install, run, upgrade and remove them (Windows under wine, Debian in a fresh root)"
bash tests/packaging/run.sh

echo "== all tests passed"
