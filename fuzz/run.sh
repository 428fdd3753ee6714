#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzzer from its seed corpus for a fixed time, into a
# scratch corpus under build/fuzz/corpus/<name>. Fails on any finding: a crash, a sanitizer
# report, a broken invariant, a leak, a time-out; the input that did it is left in
# build/fuzz/findings/<name>/ and its path printed.
#
#   fuzz/run.sh                      every fuzzer for 20 s (the smoke run)
#   fuzz/run.sh 600                  every fuzzer for 600 s
#   fuzz/run.sh 600 reset_road       one fuzzer (reset_road, kv_get_image, settings_file,
#                                    frame_codec)
#   FUZZ_WORKERS=12 fuzz/run.sh 900  12 processes per fuzzer, sharing its corpus
#   FUZZ_RUNS=1000000 fuzz/run.sh 3600  each process stops after a million inputs (or the time)
#
# FUZZ_SECONDS and the first argument give the time per fuzzer; FUZZ_WORKERS (default 1) the
# processes that run side by side. Each fuzzer's line gives the inputs run (the sum over its
# processes) and the rate. The scratch corpus is kept between runs, so a later run goes on
# from what an earlier one found; delete build/fuzz/corpus to start from the seeds alone.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-20}}"
shift || true
workers="${FUZZ_WORKERS:-1}"
all=(reset_road kv_get_image settings_file frame_codec)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

build="$root/build/fuzz"
# Exits and reports at the first finding; a smaller quarantine keeps each process's memory down.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:quarantine_size_mb=64:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
for name in "${names[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "fuzz: no fuzzer named $name" >&2; exit 2; }
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  logs="$build/logs/$name"
  mkdir -p "$corpus" "$findings" "$logs"
  rm -f "$logs"/*.log

  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$findings/")
  for dict in fuzz/"$name"/*.dict; do
    [ -e "$dict" ] && options+=(-dict="$dict")
  done
  [ -z "${FUZZ_RUNS:-}" ] || options+=(-runs="$FUZZ_RUNS")
  case "$name" in
    kv_get_image) options+=(-max_len=20000) ;; # room for several full images of data
  esac

  pids=()
  for ((w = 0; w < workers; ++w)); do
    "$binary" "${options[@]}" -seed=$((w + 1 + RANDOM)) "$corpus" "fuzz/$name/seeds" \
      >"$logs/$w.log" 2>&1 &
    pids+=($!)
  done
  status=0
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done

  runs=$(grep -h 'stat::number_of_executed_units' "$logs"/*.log | awk '{s += $2} END {print s + 0}')
  rate=$(grep -h 'stat::average_exec_per_sec' "$logs"/*.log | awk '{s += $2} END {print s + 0}')
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $name FOUND something after $runs inputs; logs in $logs" >&2
    grep -h -E 'invariant broken|ERROR: |SUMMARY: |Test unit written' "$logs"/*.log >&2 || true
  else
    echo "fuzz: $name ok, $runs inputs in ${seconds} s x $workers, $rate inputs/s"
  fi
done
exit "$failed"
