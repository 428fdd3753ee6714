#!/usr/bin/env bash
# Builds the benchmarks (the bench preset: release, -O2) and runs them, printing one table: each
# figure beside the reference measured in the same run, their ratio, the target and whether it
# is met. The whole run takes a minute or two; the reset road alone takes some 10 s.
#
#   bench/run.sh                                  every benchmark
#   bench/run.sh --benchmark_filter=NormaliseToPeak   only some (any Google Benchmark option)
#
# Google Benchmark's own report of every run goes to build/bench/bench-report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh

log=build/bench/build.log
mkdir -p build/bench
if ! { cmake --preset bench && cmake --build --preset bench -j "$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi

report=build/bench/bench-report.txt
# Under umockdev-wrapper: the libftdi1 road runs on emulated USB chips; the rest does not see it.
umockdev-wrapper build/bench/bench/reflash_bench "$@" 2>"$report"
echo "(Google Benchmark's report: $report)"
