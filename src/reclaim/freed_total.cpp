/*
 * Adds up what the restore log and the move log record as freed: each trash entry's bytes, plus
 * the size of each logged move that left its disk, failing if either log cannot be read.
 */
#include "reclaim/freed_total.hpp"

#include <sys/stat.h>

#include "core/toolkit.hpp"
#include "reclaim/trash_log.hpp"

namespace corvane {

bool moved_off_its_disk(const MoveLogEntry& entry) {
  for (const MovedPath& path : entry.paths) {
    // The logged folder when one was kept, else the parent folder of the path the item was moved
    // from.
    const std::filesystem::path folder = path.folder.empty()
                                             ? std::filesystem::path(path.from).parent_path()
                                             : std::filesystem::path(path.folder);
    auto status = stat_path(folder, true);
    // A folder that cannot be statted counts as not moved off; one path on another device is
    // enough for the whole entry.
    if (status && status->st_dev != path.device) return true;
  }
  return false;
}

Result<FreedTotal> freed_total() {
  FreedTotal total;
  auto trashed = trash_entries_in_trash();
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  // What the items took on disk; entries from before that was kept give their size.
  for (const TrashEntry& entry : *trashed)
    total.trashed_bytes += entry.disk_bytes.value_or(entry.size_bytes);
  auto moved = MoveLog::read();
  if (!moved) return std::unexpected(std::move(moved.error()));
  for (const MoveLogEntry& entry : *moved)
    if (moved_off_its_disk(entry)) total.moved_bytes += entry.size_bytes;
  return total;
}

}  // namespace corvane
