#pragma once

// The restore log: which model each group of trashed paths belonged to, kept
// in "trash_log.json" in the application data folder, so that a model can be
// listed, put back in one step, or deleted for good.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

struct TrashResult {
  bool success = false;
  std::vector<std::string> deleted_paths;
  std::optional<std::string> error;
};

ojson to_json(const TrashEntry& entry);
ojson to_json(const TrashResult& result);

inline constexpr const char* kTrashLogName = "trash_log.json";

// The log's text: the pretty form of our own files.
std::string trash_log_text(const std::vector<TrashEntry>& entries);
// Reads a log's text; nothing when any part of it is not valid.
std::optional<std::vector<TrashEntry>> parse_trash_log(std::string_view text);

// A path with its parent folder resolved (links followed) and its last
// component kept as written; unchanged when it lacks either part.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The trash item that a logged path went to: the one with identifier
// `trashed` if it still came from that place, else the newest from there.
std::optional<TrashItem> find_trash_item(const std::string& original, const std::string& trashed);

// The restore log loaded whole, held under its lock for this object's life,
// so that every load-change-save cycle sees the changes of the ones before.
class TrashLog {
 public:
  TrashLog();
  TrashLog(const TrashLog&) = delete;
  TrashLog& operator=(const TrashLog&) = delete;

  // The entries of the log as it is now, without keeping the lock.
  static std::vector<TrashEntry> read();

  std::vector<TrashEntry>& entries() { return entries_; }
  const TrashEntry* find(const std::string& id) const;
  // Writes the log atomically; an unreadable log is first kept aside.
  std::expected<void, std::string> save();

 private:
  static std::mutex& mutex();
  std::unique_lock<std::mutex> lock_;
  std::vector<TrashEntry> entries_;
  // A log file exists but cannot be read as a log.
  bool unreadable_ = false;
};

// One model's paths to move to the trash, with what the log records of it.
struct TrashRequest {
  std::string model_id;
  std::string model_name;
  std::uint64_t size_bytes = 0;
  std::string source;
  std::vector<std::string> paths;
};

// Moves every existing path of the request to the trash and records them as
// one log entry.
TrashResult trash_model(const TrashRequest& request);

// The log entries with at least one item still in a trash folder.
std::vector<TrashEntry> trash_entries_in_trash();

// Puts an entry's items back where they came from and drops the entry.
std::expected<void, std::string> restore_trash_entry(const std::string& id);

// Deletes an entry's items for good and drops the entry.
std::expected<void, std::string> delete_trash_entry(const std::string& id);

}  // namespace corvane
