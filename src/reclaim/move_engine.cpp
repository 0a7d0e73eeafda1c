#include <unistd.h>

#include <utility>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/tree.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_plan.hpp"

namespace corvane {

namespace {

int code_of(const Result<void>& done) {
  return done ? 0 : done.error().code;
}

MoveResult failed(std::string error) {
  MoveResult r;
  r.error = std::move(error);
  return r;
}

// Moves one item; 0 or the errno of the step that failed. A copy is whole and
// on disk before its source goes.
int move_one(const MoveItem& item, const fs::path& destination, MoveFileOps& ops) {
  const fs::path source(item.source);
  if (item.folder) {
    if (ops.rename(source, item.target) == 0) return 0;
    if (int err = code_of(copy_tree(source, item.target, ops))) return err;
    return ops.remove_folder(source);
  }
  if (ops.link(source, item.target) == 0) {
    // The new name must be on disk before the old one goes.
    if (int err = code_of(sync_folder(destination))) return err;
    return ops.remove_file(source);
  }
  if (int err = code_of(copy_tree(source, item.target, ops))) return err;
  return ops.remove_file(source);
}

MoveFileOps& system_ops() {
  static MoveFileOps ops;
  return ops;
}

}  // namespace

int MoveFileOps::rename(const fs::path& from, const fs::path& to) {
  return rename_no_replace(from, to);
}

int MoveFileOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::remove_folder(const fs::path& path) {
  return code_of(remove_tree(path));
}

int MoveFileOps::symlink(const fs::path& target, const fs::path& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      std::uint64_t freed_bytes, bool create_symlink) {
  return move_paths(destination, sources, freed_bytes, create_symlink, system_ops());
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      std::uint64_t freed_bytes, bool create_symlink, MoveFileOps& ops) {
  auto st = stat_path(destination);
  if (!st || !S_ISDIR(st->st_mode)) return failed("Destination must be an existing folder");
  auto items = plan_moves(destination, sources);
  if (!items) return failed(items.error().message);
  if (items->empty()) return failed("No existing model files were found to move");

  MoveResult result;
  auto record = [&](std::string error) {
    if (!result.error) result.error = std::move(error);
  };
  for (const auto& item : *items) {
    if (int err = move_one(item, destination, ops)) {
      record("Could not move " + path_text(item.source) + " to " + path_text(destination) + ": " +
             os_error_text(err));
      continue;
    }
    result.moved_to.push_back(path_text(item.target));
    if (!create_symlink) continue;
    if (int err = ops.symlink(item.target, item.source))
      record("Moved OK but symlink failed at " + path_text(item.source) + ": " +
             os_error_text(err));
    else
      result.symlinks_created.push_back(path_text(item.source));
  }
  const bool any_moved = !result.moved_to.empty();
  result.success = any_moved && !result.error;
  result.freed_bytes = any_moved ? freed_bytes : 0;
  return result;
}

}  // namespace corvane
