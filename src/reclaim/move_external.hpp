#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/tree.hpp"

namespace corvane {

class TrustedMoveDestinations;

struct MoveResult {
  bool success = false;
  std::vector<std::string> moved_to;
  std::vector<std::string> symlinks_created;
  std::uint64_t freed_bytes = 0;
  std::optional<std::string> error;
};

ojson to_json(const MoveResult& result);

inline constexpr const char* kPickDestinationTitle = "Select a destination folder for moved models";

// The file-system calls of a move that can fail between its steps. Each
// returns 0 or the errno of the failure. The move itself calls the real ones;
// tests override single calls to make a failure happen at an exact point.
// Copies of whole trees go through copy_bytes (from CopyOps): copying the rest
// of the open file `from_fd` (the file at `source`) into `to_fd`.
class MoveFileOps : public CopyOps {
 public:
  // Renames without ever replacing something at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove_file(const std::filesystem::path& path);
  // Removes a folder with everything in it.
  virtual int remove_folder(const std::filesystem::path& path);
  virtual int symlink(const std::filesystem::path& target, const std::filesystem::path& at);
};

// The canonical form of a folder the user gave or picked; fails with
// "Cannot access destination folder: ..." or "Destination must be a folder".
Result<std::filesystem::path> canonical_destination(const std::filesystem::path& folder);

// The canonical destination when it was picked with the app's picker in this run.
Result<std::filesystem::path> check_destination(const std::filesystem::path& folder,
                                                const TrustedMoveDestinations& trusted);

// Moves the sources into `destination` (a canonical folder): all are checked
// before the first is touched; each then moves by rename or hard link when it
// can and by copy-then-remove otherwise, and with `create_symlink` leaves an
// absolute link to its new place behind.
MoveResult move_paths(const std::filesystem::path& destination,
                      const std::vector<std::string>& sources, std::uint64_t freed_bytes,
                      bool create_symlink);
MoveResult move_paths(const std::filesystem::path& destination,
                      const std::vector<std::string>& sources, std::uint64_t freed_bytes,
                      bool create_symlink, MoveFileOps& ops);

}  // namespace corvane
