/*
 * Keeps the move log on disk and undoes moves from it. Entries become JSON with or without each
 * path's device, inode and real folder: the window's view leaves these out, the saved text keeps
 * them, and the readers reject any entry that lacks a required field. Every change goes through
 * MoveLog::open, which holds the file lock while the whole log is loaded, changed and saved;
 * record_moves and log_moved_path add entries this way. move_back copies the entry under the lock
 * and lets the lock go. It checks every path before moving any, moves them back one by one, then
 * reopens the log to drop the paths that came back.
 */
#include "reclaim/move_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/link_on_way.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/tree.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Returns the time since the epoch, counted in the unit of the duration passed in, and gives 0
// when the clock reads before the epoch; now_in(std::chrono::seconds{}) gives whole seconds,
// now_in(std::chrono::nanoseconds{}) gives nanoseconds.
std::int64_t now_in(auto unit) {
  using namespace std::chrono;
  const auto count = duration_cast<decltype(unit)>(system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

// With identity off, only from, to and linkLeft are written. "folder" is written only when it is
// non-empty, so an entry logged before the folder was kept is saved again just as it was read.
ojson path_json(const MovedPath& path, bool with_identity) {
  ojson out = {
      {"from", path_text(path.from)}, {"to", path_text(path.to)}, {"linkLeft", path.link_left}};
  if (with_identity) {
    out["device"] = path.device;
    out["inode"] = path.inode;
    if (!path.folder.empty()) out["folder"] = path_text(path.folder);
  }
  return out;
}

ojson entry_json(const MoveLogEntry& entry, bool with_identity) {
  ojson paths = ojson::array();
  for (const auto& p : entry.paths) paths.push_back(path_json(p, with_identity));
  return {{"id", path_text(entry.id)},
          {"modelId", path_text(entry.model_id)},
          {"modelName", path_text(entry.model_name)},
          {"source", path_text(entry.source)},
          {"sizeBytes", entry.size_bytes},
          {"movedAt", entry.moved_at},
          {"paths", std::move(paths)}};
}

// Fails when the key is missing or its value is not a string, leaving `out` as it was.
bool read_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Only a JSON integer held as unsigned passes: a negative or fractional value fails, so device,
// inode and sizeBytes can never read back as negative.
bool read_u64(const json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// Device and inode are required here, so text made by to_json (which has no identities) cannot be
// read back as a log. "folder" may be absent, but when present it must be a string.
std::optional<MovedPath> read_path(const json& value) {
  MovedPath path;
  if (!value.is_object() || !read_text(value, "from", path.from) ||
      !read_text(value, "to", path.to) || !read_u64(value, "device", path.device) ||
      !read_u64(value, "inode", path.inode))
    return std::nullopt;
  auto link = value.find("linkLeft");
  if (link == value.end() || !link->is_boolean()) return std::nullopt;
  path.link_left = link->get<bool>();
  if (value.contains("folder") && !read_text(value, "folder", path.folder)) return std::nullopt;
  return path;
}

// movedAt may be any integer, negative included. A single bad path rejects the whole entry.
std::optional<MoveLogEntry> read_entry(const json& value) {
  MoveLogEntry entry;
  if (!value.is_object() || !read_text(value, "id", entry.id) ||
      !read_text(value, "modelId", entry.model_id) ||
      !read_text(value, "modelName", entry.model_name) ||
      !read_text(value, "source", entry.source) || !read_u64(value, "sizeBytes", entry.size_bytes))
    return std::nullopt;
  auto at = value.find("movedAt");
  if (at == value.end() || !at->is_number_integer()) return std::nullopt;
  entry.moved_at = at->get<std::int64_t>();
  auto paths = value.find("paths");
  if (paths == value.end() || !paths->is_array()) return std::nullopt;
  for (const auto& p : *paths) {
    auto path = read_path(p);
    if (!path) return std::nullopt;
    entry.paths.push_back(std::move(*path));
  }
  return entry;
}

}  // namespace

ojson to_json(const MoveLogEntry& entry) {
  return entry_json(entry, false);
}

ojson to_json(const MoveBackResult& result) {
  ojson restored = ojson::array();
  for (const auto& p : result.restored_paths) restored.push_back(path_text(p));
  return {{"success", result.success},
          {"error", result.error ? ojson(*result.error) : ojson(nullptr)},
          {"restoredPaths", std::move(restored)}};
}

// The saved form always carries the identities that move_back checks. It is indented by two and
// ends with a newline.
std::string move_log_text(const std::vector<MoveLogEntry>& entries) {
  ojson list = ojson::array();
  for (const auto& entry : entries) list.push_back(entry_json(entry, true));
  return list.dump(2) + "\n";
}

Result<std::vector<MoveLogEntry>> read_move_log(std::string_view text) {
  // Parsing with exceptions off turns malformed or cut-short text into a discarded value instead
  // of a throw.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    return std::unexpected(Error(kCorrupt, "it is cut short or is not JSON"));
  if (!parsed.is_array()) return std::unexpected(Error(kCorrupt, "it is not a list of entries"));
  std::vector<MoveLogEntry> entries;
  for (const auto& value : parsed) {
    auto entry = read_entry(value);
    // Entries are counted from 1: when the third entry is bad, two have been read, so the message
    // says "entry 3".
    if (!entry)
      return std::unexpected(
          Error(kCorrupt, "entry " + std::to_string(entries.size() + 1) + " is damaged"));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::vector<MoveLogEntry>> parse_move_log(std::string_view text) {
  auto entries = read_move_log(text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// A missing file reads as an empty log. A file that exists but does not parse becomes the
// unreadable error, carrying the reason read_move_log gave.
Result<std::vector<MoveLogEntry>> MoveLog::read() {
  auto text = kMoveLogFile.read();
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<MoveLogEntry>{};
  auto entries = read_move_log(**text);
  if (!entries) return std::unexpected(kMoveLogFile.unreadable(entries.error().message));
  return entries;
}

Result<MoveLog> MoveLog::open() {
  // The lock is taken before the read, so no other process can save between this load and this
  // object's save.
  auto lock = kMoveLogFile.lock();
  if (!lock) return std::unexpected(lock.error());
  auto entries = read();
  if (!entries) return std::unexpected(entries.error());
  MoveLog log;
  log.lock_.emplace(std::move(*lock));
  log.entries_ = std::move(*entries);
  return log;
}

const MoveLogEntry* MoveLog::find(const std::string& id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

Result<void> MoveLog::save() {
  return kMoveLogFile.write(move_log_text(entries_));
}

Result<std::string> set_aside_move_log() {
  // The check tells set_aside whether the log reads as it is now; a log that reads is left in
  // place.
  return kMoveLogFile.set_aside([] { return MoveLog::read().has_value(); });
}

std::string real_folder_of(const fs::path& path) {
  // Resolves only the parent, so the last component may be a link. When resolution fails, the
  // empty result is stored as "no folder known", the same as in older entries.
  auto real = canonical_path(path.parent_path());
  return real ? real->native() : std::string();
}

Result<void> record_moves(const std::vector<ModelToMove>& models,
                          const std::vector<MoveItem>& planned, const MoveResult& result) {
  // Only planned items whose target text is among the moved targets count. Items the engine
  // skipped or failed are left unlogged.
  const std::set<std::string> moved(result.moved_to.begin(), result.moved_to.end());
  const std::set<std::string> linked(result.symlinks_created.begin(),
                                     result.symlinks_created.end());
  const std::int64_t now = now_in(std::chrono::seconds{});
  const std::string stamp = std::to_string(now_in(std::chrono::nanoseconds{}));
  std::set<std::string> taken;  // a path two models share is logged with the first
  std::vector<MoveLogEntry> entries;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelToMove& model = models[i];
    // The id is the model id, a nanosecond stamp and the model's index in this call, for example
    // "abc-123456789-2" for the third model. The index keeps ids apart within one call and the
    // stamp keeps them apart across calls.
    MoveLogEntry entry{model.model_id + "-" + stamp + "-" + std::to_string(i),
                       model.model_id,
                       model.model_name,
                       model.source,
                       model.size_bytes,
                       now,
                       {}};
    for (const auto& item : planned) {
      if (!moved.contains(path_text(item.target)) || taken.contains(item.source)) continue;
      if (std::ranges::find(model.paths, item.source) == model.paths.end()) continue;
      struct stat st;
      // The identity is read with lstat from the target as it is now, right after the move; a
      // target that can no longer be read is left out of the entry.
      if (::lstat(item.target.c_str(), &st) != 0) continue;
      taken.insert(item.source);
      entry.paths.push_back(
          {item.source, item.target.native(), linked.contains(path_text(item.source)),
           static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           real_folder_of(fs::path(item.source))});
    }
    if (!entry.paths.empty()) entries.push_back(std::move(entry));
  }
  // When nothing was moved, the log is neither locked nor written.
  if (entries.empty()) return {};
  auto log = MoveLog::open();
  if (!log) return std::unexpected(log.error());
  for (auto& entry : entries) log->entries().push_back(std::move(entry));
  return log->save();
}

Result<void> log_moved_path(const MoveLogNote& note, const MovedPath& path) {
  auto log = MoveLog::open();
  if (!log) return std::unexpected(log.error());
  auto& entries = log->entries();
  // The entry is found by id or made from the note. A path whose `from` is already there returns
  // success without saving, so logging a move twice leaves one record.
  auto entry = std::ranges::find(entries, note.entry_id, &MoveLogEntry::id);
  if (entry == entries.end()) {
    entries.push_back({note.entry_id,
                       note.model_id,
                       note.model_name,
                       note.source,
                       note.size_bytes,
                       note.moved_at,
                       {}});
    entry = std::prev(entries.end());
  }
  if (std::ranges::find(entry->paths, path.from, &MovedPath::from) != entry->paths.end()) return {};
  entry->paths.push_back(path);
  return log->save();
}

namespace {

enum class Place { Absent, OurLink, Other };

// What is at a path's original place now: nothing, the link we left (it
// reads exactly `to`), or something else.
Place original_place(const MovedPath& path) {
  // An lstat error other than ENOENT (a permission error, for example) counts as Other, which
  // makes a move back refuse. The link's text must match `to` exactly, so a link spelled
  // differently counts as Other too.
  struct stat st;
  if (::lstat(path.from.c_str(), &st) != 0) return errno == ENOENT ? Place::Absent : Place::Other;
  if (!S_ISLNK(st.st_mode)) return Place::Other;
  std::error_code error;
  const fs::path target = fs::read_symlink(path.from, error);
  return !error && target.native() == path.to ? Place::OurLink : Place::Other;
}

bool is_our_copy(const MovedPath& path) {
  struct stat st;
  // Device and inode must both match the values taken when the move was logged. An item later put
  // at `to` under the same name fails this test.
  return ::lstat(path.to.c_str(), &st) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == path.device &&
         static_cast<std::uint64_t>(st.st_ino) == path.inode;
}

std::string not_our_link(const MovedPath& path) {
  return "Cannot move back " + path_text(path.from) + ": it is no longer the link Corvane left";
}

Result<void> check_path(const MovedPath& path) {
  // Entries from before the real folder was kept have only the path as given.
  const fs::path folder =
      path.folder.empty() ? fs::path(path.from).parent_path() : fs::path(path.folder);
  if (folder.is_absolute()) {
    if (auto link = replaced_by_link(folder))
      return std::unexpected(Error(kRefused, "Cannot move back " + path_text(path.from) + ": " +
                                                 path_text(link->native()) +
                                                 " is now a link, so the item would land "
                                                 "somewhere else"));
    // The place as given must still lead to that folder.
    if (!path.folder.empty()) {
      auto now = canonical_path(fs::path(path.from).parent_path());
      if (now && now->native() != path.folder)
        return std::unexpected(
            Error(kRefused, "Cannot move back " + path_text(path.from) + ": " +
                                path_text(fs::path(path.from).parent_path().native()) +
                                " is now a link, so the item would land somewhere else"));
    }
  }
  if (!is_our_copy(path))
    return std::unexpected(Error(kRefused, "Cannot move back " + path_text(path.from) + ": " +
                                               path_text(path.to) +
                                               " is no longer the copy Corvane moved there"));
  if (original_place(path) == Place::Other)
    return std::unexpected(Error(kRefused, not_our_link(path)));
  return {};
}

// Moves one copy back. The engine brings it into a fresh folder beside the
// original place (by rename on the same file system, by a complete copy
// before any removal otherwise); only then does it take the place of the link.
Result<void> move_path_back(const MovedPath& path) {
  const fs::path from(path.from);
  const std::string prefix = "Cannot move back " + path_text(path.from) + ": ";
  auto parent = canonical_path(from.parent_path());
  if (!parent) return std::unexpected(parent.error().prefixed(prefix));
  // mkdtemp fills in the XXXXXX in place, so `pattern` becomes the path of the new folder. Because
  // the folder sits inside the original place's real parent, the final rename stays on one file
  // system.
  std::string pattern = (*parent / ".corvane-move-back-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error(errno).prefixed(prefix));
  const fs::path aside(pattern);
  MoveResult moved = move_paths(aside, {path.to}, false);
  // Exactly one moved path is accepted; anything else counts as a failure.
  if (!moved.success || moved.moved_to.size() != 1) {
    // Only an empty folder goes: a failed copy's leftovers are the engine's to explain.
    ::rmdir(aside.c_str());
    return std::unexpected(Error(kFailed, prefix + moved.error.value_or("nothing was moved")));
  }
  const fs::path landed(moved.moved_to.front());
  struct stat st;
  // Whether the item is a folder is taken from what landed, because it decides how the link can be
  // replaced.
  const bool folder = ::lstat(landed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int error = 0;
  switch (original_place(path)) {
    case Place::OurLink:
      // A file replaces the link in one step; a folder cannot replace a
      // non-folder, so the link goes right before the folder takes its place.
      if (!folder)
        error = ::rename(landed.c_str(), from.c_str()) == 0 ? 0 : errno;
      else if (::unlink(from.c_str()) != 0)
        error = errno;
      else
        error = rename_no_replace(landed, from);
      break;
    // rename_no_replace is used so that an item appearing at the original place in the meantime is
    // not overwritten.
    case Place::Absent: error = rename_no_replace(landed, from); break;
    // Something other than our link is now at the original place, so nothing is replaced. The data
    // stays in the temporary folder, and the message below names it.
    case Place::Other: error = EEXIST; break;
  }
  // On failure the temporary folder is kept, because it still holds the item.
  if (error)
    return std::unexpected(Error(
        error, prefix + "its data is at " + path_text(landed) + ": " + os_error(error).message));
  ::rmdir(aside.c_str());
  (void)sync_folder(*parent);
  return {};
}

}  // namespace

MoveBackResult move_back(const std::string& entry_id) {
  MoveBackResult result;
  std::optional<MoveLogEntry> entry;
  {
    // The lock is not held while data moves: a copy across drives may take
    // long, and other windows and moves must still reach the log meanwhile.
    auto log = MoveLog::open();
    if (!log) {
      result.error = log.error().message;
      return result;
    }
    // The entry is copied out so the lock can be dropped at the end of this block.
    if (const MoveLogEntry* found = log->find(entry_id)) entry = *found;
  }
  if (!entry) {
    result.error = "Move log entry not found";
    return result;
  }
  // All paths are checked before any is moved, so a single refused path leaves the whole entry
  // untouched.
  for (const auto& path : entry->paths) {
    if (auto checked = check_path(path); !checked) {
      result.error = checked.error().message;
      return result;
    }
  }
  std::set<std::string> back;
  for (const auto& path : entry->paths) {
    // The loop stops at the first failure. Paths already moved back stay back and are still
    // dropped from the log below.
    if (auto done = move_path_back(path); !done) {
      result.error = done.error().message;
      break;
    }
    back.insert(path.from);
    result.restored_paths.push_back(path.from);
  }
  // When no path came back, the log is not reopened.
  if (back.empty()) return result;
  // The log is reopened under the lock because other processes may have changed it while data
  // moved, so the entry is looked up again by id.
  auto log = MoveLog::open();
  Result<void> saved = log ? Result<void>{} : std::unexpected(log.error());
  if (log) {
    auto& entries = log->entries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id != entry_id) continue;
      std::erase_if(it->paths, [&](const MovedPath& p) { return back.contains(p.from); });
      // An entry leaves the log only once it has no paths left; a partial move back keeps it, with
      // the remaining paths.
      if (it->paths.empty()) entries.erase(it);
      break;
    }
    saved = log->save();
  }
  // A save failure is reported only when no move failed, so the first error is the one shown. A
  // partial move back reports failure even though restored_paths lists what came back.
  if (!saved && !result.error)
    result.error = "Moved back, but the move log could not be saved: " + saved.error().message;
  result.success = !result.error;
  return result;
}

}  // namespace corvane
