#pragma once

// Every check of a move, made before anything is touched, and what it gives:
// the list of items to move and where each one goes.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane {

struct MoveItem {
  std::string source;            // as the caller gave it
  std::filesystem::path target;  // in the destination folder
  bool folder = false;
  // A regular file already at `target` with the same bytes: an earlier move
  // that was cut off after its copy. Only the source's side is left to do.
  bool already_copied = false;
};

// The items to move from `sources` into `destination` (a canonical folder):
// sources that are gone are left out, and one that is listed twice (by any
// path) comes once. A target that already exists is refused, unless the
// source is a regular file and the target one with the very same bytes. Fails with the first reason
// the move cannot go ahead.
Result<std::vector<MoveItem>> plan_moves(const std::filesystem::path& destination,
                                         const std::vector<std::string>& sources);

// A folder name for each record name, for moving records whose files share a
// name each into a folder of its own: characters that are not allowed in a
// name on Linux or on the FAT and exFAT drives models are often moved to
// become "-", leading and trailing spaces and dots go, an empty result
// becomes "model", and a name given twice gets " (2)", " (3)", ...
// (compared without case, as those drives do).
std::vector<std::string> subfolder_names(const std::vector<std::string>& record_names);

}  // namespace corvane
