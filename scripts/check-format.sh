#!/usr/bin/env bash
# Checks that every tracked C++ file is laid out as .clang-format says, lists the
# differences and fails when there is any. `clang-format -i FILE` fixes a file.
# Versions of clang-format lay code out slightly differently: Debian 12's (14)
# is the one the tree is kept formatted with.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'asset_embed/*.cpp' 'asset_embed/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'packaging/*.cpp' 'packaging/*.hpp')
((${#files[@]})) || exit 0
clang-format --dry-run --Werror "${files[@]}"
