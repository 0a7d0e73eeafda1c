#pragma once

// The restore log: which model each group of trashed paths belonged to, kept
// in "trash_log.json" in the application data folder, so that a model can be
// listed, put back in one step, or deleted for good.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_identity.hpp"
#include "core/file_lock.hpp"
#include "core/json_log.hpp"
#include "core/model.hpp"
#include "reclaim/trash_service.hpp"

namespace corvane {

struct TrashEntry {
  std::string id;
  std::string model_name;
  std::vector<std::string> original_paths;
  // For each original path, the identifier of its trash item ("" when unknown).
  std::vector<std::string> trashed_paths;
  std::int64_t trashed_at = 0;
  std::uint64_t size_bytes = 0;
  std::string source;
  // For each trashed path, its stored file's identity (device and inode
  // only: see FileIdentity::file_only) as it was when we put it there; empty
  // in entries written before identities were kept. An entry acts only on the
  // item with this identity, never on one that later took the same info-file
  // name (the other tools reuse free names).
  std::vector<FileIdentity> trashed_items;
  // Written before its items move: each path names the info file its item
  // will take. The trash that wrote it completes it; one found later (its
  // process died) is settled against the trash. Never listed or acted on.
  bool pending = false;
  // What its items took on disk when they went in, as du counts them: what
  // emptying the trash frees. Not known for entries written before it was kept.
  std::optional<std::uint64_t> disk_bytes = std::nullopt;
};

// Space that went into one volume's trash: it is freed there once that trash
// is emptied.
struct FreedOnVolume {
  std::string mount_point;
  std::uint64_t bytes = 0;
};

struct TrashResult {
  bool success = false;
  std::vector<std::string> deleted_paths;
  std::optional<std::string> error;
  // What the moved items take on disk (a link's data counted once, with its
  // target), in all and per volume.
  std::uint64_t freed_bytes = 0;
  std::vector<FreedOnVolume> volumes;
};

// Adds what `from` freed to `into`, volume by volume.
void add_freed(TrashResult& into, const TrashResult& from);

ojson to_json(const TrashEntry& entry);
ojson to_json(const TrashResult& result);
// Appends "freedBytes" and "volumes" ([{"mountPoint", "bytes"}]) to a trash
// answer when the items moved took any disk space.
void append_freed(ojson& answer, const TrashResult& result);

inline constexpr const char* kTrashLogName = "trash_log.json";

// The log's text: the pretty form of our own files.
std::string trash_log_text(const std::vector<TrashEntry>& entries);
// Reads a log's text; fails, saying why, when any part of it is not valid.
Result<std::vector<TrashEntry>> read_trash_log(std::string_view text);
// The same without the reason.
std::optional<std::vector<TrashEntry>> parse_trash_log(std::string_view text);

// "The restore log could not be read: {reason}; nothing was changed"
Error unreadable_log(std::string_view reason);

// A path with its parent folder resolved (links followed) and its last
// component kept as written; unchanged when it lacks either part.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// How far an item's deletion date may lie from the entry's: the info file
// keeps local time in whole seconds, and older entries took their own time
// after all of their moves.
inline constexpr std::int64_t kDeletionDateSlack = 10;

// The trash item that an entry's path number `index` went to, exactly: the
// recorded info file, from the same place, deleted at the entry's time, and
// with the recorded identity when one was kept. Entries without an identifier
// take the newest item from the same place deleted at the entry's time.
// Nothing when that item is gone.
std::optional<TrashItem> find_trash_item(const TrashEntry& entry, std::size_t index);

// The restore log loaded whole, held under its lock (across processes) for
// this object's life, so that every load-change-save cycle sees the changes of
// the ones before, whichever window or command made them.
class TrashLog {
 public:
  // Takes the lock, loads the log and settles the entries of a trash that
  // was cut short. Fails when the lock stays taken, and with
  // unreadable_log() when the log exists but cannot be read: nothing may
  // write over it until the user sets it aside.
  static Result<TrashLog> open();
  // The entries of the log as it is now, without keeping the lock.
  static Result<std::vector<TrashEntry>> read();

  std::vector<TrashEntry>& entries() { return entries_; }
  // A completed entry by its identifier.
  const TrashEntry* find(const std::string& id) const;
  // Writes the log atomically.
  Result<void> save();

 private:
  TrashLog() = default;
  std::optional<FileLock> lock_;
  std::vector<TrashEntry> entries_;
};

// Keeps an unreadable log aside ("trash_log.json.corrupt-{seconds}") so that
// a new one starts; returns where it went. A log that can be read is left
// as it is.
Result<std::string> set_aside_trash_log();

// One model's paths to move to the trash, with what the log records of it.
struct TrashRequest {
  std::string model_id;
  std::string model_name;
  std::uint64_t size_bytes = 0;
  std::string source;
  std::vector<std::string> paths;
  // When given, for each path what it was when it was found: a path that now
  // names another file or folder is not touched. An identity of more than
  // the device and inode (a regular file's whole one) must match in full.
  std::vector<std::optional<FileIdentity>> expected = {};
  // Whether a path that is a link stands for the data it leads to (the
  // record's size counts that data): such a link goes to the trash together
  // with its fully resolved target, both in the one entry.
  bool with_link_targets = false;
  // When given, for each path that is a link, what its target was when found.
  std::vector<std::optional<FileIdentity>> expected_targets = {};
  // Asked once the request's own paths are in the trash: further paths that
  // go with them into the same entry (data nothing else uses any more).
  std::function<std::vector<std::string>()> companions = {};
};

// Moves every existing path of the request to the trash and records them as
// one log entry. Paths holding NUL, and our own data folder, the trash folders
// and anything inside them, are refused. A link with its target records the
// target first, so that a restore puts the data back before the link.
TrashResult trash_model(const TrashRequest& request);

// The same for many models, with one log entry per model and the log saved
// once; `entry_ids` receives the identifiers of the entries made.
std::vector<TrashResult> trash_models(const std::vector<TrashRequest>& requests,
                                      std::vector<std::string>* entry_ids = nullptr);

struct BulkFailure {
  std::string entry_id;
  std::string error;
  int code = kFailed;  // the failure's Error code, for callers that match on it
};

// What a bulk restore or delete did: entries done, and why the others failed.
struct BulkOutcome {
  std::vector<std::string> done;
  std::vector<BulkFailure> failed;
};

// Called with each entry of the log that still has an item in a trash
// folder, in the log's order, and, for each of its paths, the exact original
// place as its trash item records it (the log keeps paths as text; the
// recorded place for a path whose item is gone). Both may be moved from.
using EntryVisitor = std::function<void(TrashEntry&, std::vector<std::string>&)>;

// Lists the entries in the trash one at a time: the log is read piece by
// piece and each entry let go once `each` returns, so that a log of any size
// lists in the memory of a few entries. On failure (an unreadable log), what
// `each` was given must be dropped. Entries none of whose items is left
// leave the log.
Result<void> each_entry_in_trash(const EntryVisitor& each);

// The log entries with at least one item still in a trash folder. `places`,
// when given, receives for each of them the exact original place of each
// path as its trash item records it (the log keeps paths as text).
Result<std::vector<TrashEntry>> trash_entries_in_trash(
    std::vector<std::vector<std::string>>* places = nullptr);

// Puts an entry's items back where they came from and drops the entry.
Result<void> restore_trash_entry(const std::string& id);

// Deletes an entry's items for good and drops the entry.
Result<void> delete_trash_entry(const std::string& id);

// The same for many entries, loading and saving the log once.
BulkOutcome restore_trash_entries(const std::vector<std::string>& ids);
BulkOutcome delete_trash_entries(const std::vector<std::string>& ids);

}  // namespace corvane
