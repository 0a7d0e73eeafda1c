#!/usr/bin/env bash
# Installs what is missing, builds Corvane in Release and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF
cmake --build build/release
if [ -x build/release/src/shell/corvane ]; then
  exec build/release/src/shell/corvane
fi
# Without the window, show what a scan finds.
exec build/release/src/corvane-cmd scan_all '{"includeLoose":true}'
