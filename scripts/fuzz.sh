#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build/fuzz and runs each for SECONDS
# (default 20), starting from its seed corpus in tests/fuzz/corpus/<name>/.
# New inputs found go to build/fuzz/corpus/<name>/, never into the checked-in
# seeds; a crash stops the script with the harness's report and leaves the
# input as build/fuzz/crash-* .
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
cxx=${CORVANE_FUZZ_CXX:-clang++-19}
cc=${CORVANE_FUZZ_CC:-clang-19}
command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx not found; run scripts/setup.sh" >&2; exit 1; }

# CORVANE_FUZZ_BUILD names a build folder already configured with
# CORVANE_FUZZ=ON (the test script's sanitizer build) to take the harnesses from.
build=${CORVANE_FUZZ_BUILD:-build/fuzz}
if [ -z "${CORVANE_FUZZ_BUILD:-}" ]; then
  # ccache speeds up repeated local runs; CI machines need not have it.
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_SHELL=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target fuzzers -j"${CORVANE_FUZZ_JOBS:-2}"

names=("$@")
if ((${#names[@]} == 0)); then
  for dir in tests/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi
# Harnesses run side by side, one per processor (CORVANE_FUZZ_PARALLEL), each
# for the full time: the fuzzing is the same, the wait is shorter.
parallel=${CORVANE_FUZZ_PARALLEL:-$(nproc)}
run_one() {
  local name=$1 work=$build/corpus/$1 log=$build/fuzz_$1.log
  mkdir -p "$work"
  # The first folder takes what is new; the seeds are only read.
  "$build"/tests/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build"/ "$work" "tests/fuzz/corpus/$name" \
    >"$log" 2>&1
}
report() {
  local name=$1 status=$2 log=$build/fuzz_$1.log
  echo "== fuzz_$name for $seconds s"
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzz_$name failed (status $status); the whole report is in $log" >&2
    exit "$status"
  fi
}
for ((first = 0; first < ${#names[@]}; first += parallel)); do
  batch=("${names[@]:first:parallel}")
  pids=()
  for name in "${batch[@]}"; do
    run_one "$name" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${batch[$i]}" "$status"
  done
done
