#pragma once

// The move log: which models were moved to another folder and where each of
// their paths went, kept in "move_log.json" in the application data folder,
// so that a move can be listed and undone from the window.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/json_log.hpp"
#include "core/model.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_journal.hpp"
#include "reclaim/move_plan.hpp"

namespace corvane {

// One path of a moved model. The identity is that of the copy at `to` right
// after the move: moving back acts only on that copy, never on something that
// later took its name.
struct MovedPath {
  std::string from;
  std::string to;
  bool link_left = false;  // a symlink to `to` was left at `from`
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The real folder of `from` (links resolved) when it was moved; empty in
  // entries logged before it was kept.
  std::string folder = {};
  bool operator==(const MovedPath&) const = default;
};

struct MoveLogEntry {
  std::string id;
  std::string model_id;
  std::string model_name;
  std::string source;
  std::uint64_t size_bytes = 0;
  std::int64_t moved_at = 0;  // seconds since the epoch
  std::vector<MovedPath> paths;
  bool operator==(const MoveLogEntry&) const = default;
};

// What the window sees of an entry (the identities stay in the file).
ojson to_json(const MoveLogEntry& entry);

inline constexpr const char* kMoveLogName = "move_log.json";
inline constexpr JsonLogFile kMoveLogFile{kMoveLogName, "move log"};

std::string move_log_text(const std::vector<MoveLogEntry>& entries);
// Reads a log's text; fails, saying why, when any part of it is not valid.
Result<std::vector<MoveLogEntry>> read_move_log(std::string_view text);
// The same without the reason.
std::optional<std::vector<MoveLogEntry>> parse_move_log(std::string_view text);

// The log loaded whole and held under its lock (across processes) for this
// object's life, so that load-change-save cycles never lose each other's work.
class MoveLog {
 public:
  // Fails when the lock stays taken, and with kMoveLogFile.unreadable() when
  // the log exists but cannot be read: nothing may write over it until the
  // user sets it aside.
  static Result<MoveLog> open();
  // The entries as they are now, without taking the lock (the file is only
  // ever replaced whole, so a reader never sees half of one).
  static Result<std::vector<MoveLogEntry>> read();

  std::vector<MoveLogEntry>& entries() { return entries_; }
  const MoveLogEntry* find(const std::string& id) const;
  // Writes the log atomically.
  Result<void> save();

 private:
  MoveLog() = default;
  std::optional<FileLock> lock_;
  std::vector<MoveLogEntry> entries_;
};

// Keeps an unreadable log aside ("move_log.json.corrupt-{seconds}") so that
// a new one starts; returns where it went. A log that can be read is left
// as it is.
Result<std::string> set_aside_move_log();

// Records what a finished move did: one entry per model with at least one
// path moved, in one save. `planned` is the plan made before the move (it
// pairs each source with its new place); the copies' identities are taken now.
Result<void> record_moves(const std::vector<ModelToMove>& models,
                          const std::vector<MoveItem>& planned, const MoveResult& result);

// The real folder (links resolved) that holds `path`; empty when it cannot
// be resolved.
std::string real_folder_of(const std::filesystem::path& path);

// Logs one path of a model as moved, under the entry the note names (made
// when it is not there yet). A path already logged there is not logged twice,
// so a recovery that logs a move again changes nothing.
Result<void> log_moved_path(const MoveLogNote& note, const MovedPath& path);

struct MoveBackResult {
  bool success = false;
  std::optional<std::string> error;
  std::vector<std::string> restored_paths;
};

ojson to_json(const MoveBackResult& result);

// Moves an entry's copies back to their original places, replacing the links
// left there, after checking every path first: each copy must still be the
// one we moved, each original place must hold our link or nothing, and no
// folder on the way to it may have been replaced by a link ("Cannot move back
// {from}: {folder} is now a link, so the item would land somewhere else"). The
// entry leaves the log once all of its paths are back.
MoveBackResult move_back(const std::string& entry_id);

}  // namespace corvane
