#pragma once

// Which trash folders this user has and which one takes a given file: the
// home trash ($XDG_DATA_HOME/Trash) for files on its own file system, else the
// volume's $topdir/.Trash/$uid (when $topdir/.Trash is a sticky real folder)
// or $topdir/.Trash-$uid.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "reclaim/mounts.hpp"

namespace corvane::trash {

// The home trash folder, whether or not it exists yet; nothing without a home.
std::optional<std::filesystem::path> home_trash_folder();

struct TrashFolder {
  std::filesystem::path path;
  // The folder that relative original paths start from.
  std::filesystem::path top;
};

// Every existing trash folder of this user, home trash first, each once.
// Network and FUSE volumes are left out: a server that went away would hang
// the listing.
std::vector<TrashFolder> trash_folders();

// The existing trash folders of this user on the volumes of the mount table
// `table` that hold one of `paths`, network and FUSE volumes included, and
// the home trash first.
std::vector<TrashFolder> trash_folders_holding(const std::vector<std::filesystem::path>& paths,
                                               const std::vector<Mount>& table);

struct Destination {
  std::filesystem::path trash;
  // What the info file records: absolute in the home trash, relative to the
  // volume's top folder in a volume trash.
  std::filesystem::path recorded;
};

// The trash folder for `target` (a path with its parent resolved) on the
// file system `device`, created with its "files" and "info" when missing.
Result<Destination> destination_for(const std::filesystem::path& target, dev_t device);

}  // namespace corvane::trash
