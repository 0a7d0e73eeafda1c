#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout, builds Corvane and runs
# every test: the window, package and manual page tests in Release, the core
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, its threaded
# suites under ThreadSanitizer, a short fuzzing run, then the front end's unit
# tests and lint. The release build (g++) treats warnings as errors.
# CORVANE_SKIP_FORMAT=1 skips the format check, for local runs only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# Runs one step and says how long it took; its status is the step's.
step() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  echo "== $name: $((SECONDS - start)) s"
  return "$status"
}

if [ "${CORVANE_SKIP_FORMAT:-}" = 1 ]; then
  echo "== format check skipped (CORVANE_SKIP_FORMAT=1)"
else
  step "format check" scripts/check-format.sh
fi

# The core suite is compiled once, with the sanitizers below: it checks more
# there, and a third build of it would cost minutes and find nothing new.
release_build() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON \
    -DCORVANE_WERROR=ON -DCORVANE_CORE_TESTS=OFF &&
    cmake --build build/release -j"$jobs"
}
step "release build" release_build

# The sanitizer builds make only the core suite (and corvane-cmd, which it
# runs); under ThreadSanitizer the suite holds only its threaded tests. They
# are compiled with clang, which makes instrumented code in about 60 % of
# g++'s time, and the AddressSanitizer build also makes the fuzzing harnesses,
# so the core is compiled once for both. g++ stays the compiler of the
# release build above, which is the one that treats warnings as errors.
# They stay unoptimized: -O1 doubles their compile time and saves less running.
# Their debug information is line tables only: the sanitizers' reports still
# name file and line, and full debug information costs an eighth of the
# compile time.
sanitized_build() {
  local dir=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE="$sanitizer" \
    -DCORVANE_BUILD_SHELL=OFF -DCORVANE_BUILD_TESTS=ON \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only "$@" &&
    cmake --build "$dir" -j"$jobs" --target corvane_tests
}
# The suite runs as one process per processor, each taking its share of the
# tests (GoogleTest's sharding), not one process per test as ctest would: a
# sanitized process takes a third of a second to start and stop, which over
# six hundred tests was half of the run. Each share's output is kept and shown
# when it fails. The environment is the one ctest gives the tests.
sanitized_tests() {
  local dir=$1 filter=${2:-*} home=$1/tests/test-home status=0 i
  local pids=()
  mkdir -p "$home"
  for ((i = 0; i < jobs; i++)); do
    HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
      GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
      timeout 1200 "$dir/tests/corvane_tests" --gtest_filter="$filter" --gtest_brief=1 \
      >"$dir/shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    if wait "${pids[$i]}"; then
      tail -n 2 "$dir/shard-$i.log"
    else
      status=1
      echo "-- share $((i + 1)) of $jobs failed:"
      cat "$dir/shard-$i.log"
    fi
  done
  return "$status"
}

# The window's tests spend most of their time waiting for the page, so the
# AddressSanitizer build compiles beside them, at the lowest priority so that
# it never holds up what the tests time. Its output is shown once it is done.
asan_log=build/sanitize-build.log
mkdir -p build
echo "== address sanitizer build: started beside the release tests"
nice -n 19 bash -c "$(declare -f sanitized_build); jobs=$jobs; \
  sanitized_build build/sanitize address -DCORVANE_FUZZ=ON" >"$asan_log" 2>&1 &
asan_build=$!
release_tests() {
  ctest --test-dir build/release --output-on-failure -j"$jobs"
}
if ! step "release tests" release_tests; then
  kill "$asan_build" 2>/dev/null || true
  wait "$asan_build" 2>/dev/null || true
  exit 1
fi
asan_wait() {
  local status=0
  wait "$asan_build" || status=$?
  tail -n 40 "$asan_log"
  return "$status"
}
step "address sanitizer build, finished" asan_wait

step "address and undefined behavior sanitizers" sanitized_tests build/sanitize
# The log over 64 MiB takes a minute under ThreadSanitizer, nearly all of it
# reading JSON on one thread; the run above covers it.
step "thread sanitizer build" sanitized_build build/tsan thread
step "thread sanitizer" sanitized_tests build/tsan "-TrashLogRecovery.ALogOverSixtyFourMebibytesIsRead"

# Each decoder of outside input fuzzed for a few seconds, with the harnesses
# of the sanitizer build; scripts/fuzz.sh runs longer on request.
step "fuzzing (5 s each)" env CORVANE_FUZZ_BUILD=build/sanitize scripts/fuzz.sh 5

if [ -f ui/package.json ]; then
  step "front end" bash -c "cd ui && npm test && npm run lint"
fi
