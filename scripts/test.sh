#!/usr/bin/env bash
# Installs what is missing, checks the C++ layout, builds Corvane and runs every
# test: the C++ suites in Release, the core suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the front end's unit
# tests and lint.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/check-format.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_SHELL=OFF -DCORVANE_BUILD_TESTS=ON
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

if [ -f ui/package.json ]; then
  (cd ui && npm test && npm run lint)
fi
