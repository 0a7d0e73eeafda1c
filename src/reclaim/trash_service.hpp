#pragma once

// The user's desktop trash, as every freedesktop.org desktop shares it: the
// home trash ($XDG_DATA_HOME/Trash) and the per-volume trash folders
// ($topdir/.Trash/$uid, $topdir/.Trash-$uid). Items go in and come back out by
// rename only; nothing is ever copied between file systems.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "reclaim/trash_folders.hpp"
#include "reclaim/trash_info.hpp"

namespace corvane {

struct TrashItem {
  // Full path of the item's info file; unique among all items.
  std::string id;
  // The item's original file name and the folder it was deleted from.
  std::filesystem::path name;
  std::filesystem::path original_parent;
  // Seconds since the epoch.
  std::int64_t time_deleted = 0;

  std::filesystem::path original_location() const { return original_parent / name; }
};

namespace trash {

// A move into the trash checked and given its name, not carried out yet, so
// that the restore log can name the item before it moves.
struct PlannedMove {
  // The path with its parent resolved (a last link is not followed).
  std::filesystem::path target;
  std::filesystem::path name;
  std::filesystem::path real_parent;
  std::filesystem::path trash;
  // What the info file records.
  std::filesystem::path recorded;
  // The free name picked in the trash folder: files/NAME and info/NAME.trashinfo.
  std::string stored_name;
  // The target's status when it was checked; it must still be the same file
  // when it moves.
  struct stat status {};

  // The item's identifier once moved: its info file's full path.
  std::string id() const;
};

// Checks a path for the trash and picks the free name its item will take
// (none of `taken`, which holds identifiers picked before for other paths).
// Nothing changes but a missing trash folder being created.
Result<PlannedMove> plan_move_to_trash(const std::filesystem::path& path,
                                       const std::unordered_set<std::string>& taken = {});

// Picks the next free name for a planned move whose name was taken meanwhile.
Result<void> pick_free_name(PlannedMove& plan, const std::unordered_set<std::string>& taken);

// Carries a planned move out: the info file first, created exclusively (so
// that no other program takes the name meanwhile), then the item, renamed
// into files/. A failed move removes the info file again. Fails with EEXIST
// when the planned name was taken in the meantime (nothing changed), or
// when the target is no longer the file that was checked.
Result<TrashItem> carry_out(const PlannedMove& plan);

// For tests: when set, called at each point where a trash could stop half
// way if the process died (after an info file is written, after an item
// moved, and by the restore log after each save).
inline void (*step_hook)() = nullptr;
inline void step_reached() {
  if (step_hook) step_hook();
}

// Moves a file, folder or link (never following a final link) into the trash
// of the file system that holds it. Returns the new item.
Result<TrashItem> move_to_trash(const std::filesystem::path& path);

// Every item of the home trash and of every mounted volume trash of this user.
// Info files that cannot be read or parsed are left out.
std::vector<TrashItem> list_items();

// The items of the home trash and of the volume trash folders on the volumes
// that hold one of `paths` (network and FUSE volumes too).
std::vector<TrashItem> list_items_holding(const std::vector<std::filesystem::path>& paths);

// The items of one trash folder, oldest info file first.
std::vector<TrashItem> list_items_in(const TrashFolder& folder);

// The item whose identifier is `id`, when `id` names an info file in one of
// the folders that list_items reads and that file is valid.
std::optional<TrashItem> read_item(std::string_view id);

// What the info file `info_name` in `folder` (its info folder open as
// `info_dir`) records, as the item read from it gives it: the item's
// original_location() and its deletion time. For checking many recorded
// items without making each one.
struct RecordedPlace {
  std::string original;
  std::int64_t time_deleted = 0;
};
std::optional<RecordedPlace> read_place_at(const TrashFolder& folder, int info_dir,
                                           const std::string& info_name);

// Moves the stored file or folder back to its original location (creating
// missing parent folders) and removes the info file. Fails when something
// already exists there or when the stored file is missing.
Result<void> restore_item(const TrashItem& item);

// Deletes the stored file or folder, then the info file. A stored file that is
// already gone is fine; a missing info file is not.
Result<void> purge_item(const TrashItem& item);

}  // namespace trash
}  // namespace corvane
