#pragma once

// What the parts of the trash log share among themselves: the log's fields,
// its piecewise reader, the log file, and the matching of entries to the
// items in the trash. Not for use outside src/reclaim/trash_*.cpp.

#include <sys/stat.h>

#include <simdjson.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/file_identity.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "reclaim/trash_log.hpp"

namespace corvane::trash_log_parts {

namespace fs = std::filesystem;

inline constexpr const char* kFields[] = {"id",        "modelName", "originalPaths", "trashedPaths",
                                          "trashedAt", "sizeBytes", "source"};
inline constexpr std::string_view kItemsField = "trashedItems";
// Written, as true, only on entries whose items may not have moved yet.
inline constexpr std::string_view kPendingField = "pending";
inline constexpr std::string_view kDiskField = "diskBytes";

std::int64_t clock_since_epoch(auto unit) {
  using namespace std::chrono;
  const auto count = duration_cast<decltype(unit)>(system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

// normalize_path with the parent folders resolved once per call site.
class Normalizer {
 public:
  std::string key(const fs::path& path) {
    auto [name, parent] = split(path);
    if (name.empty()) return path_key(path);
    auto [it, added] = parents_.try_emplace(parent.native());
    if (added) {
      auto real = canonical_path(parent);
      it->second = real ? *real : parent;
    }
    return path_key(it->second / name);
  }

  static std::pair<fs::path, fs::path> split(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path trimmed(text);
    fs::path name = trimmed.filename();
    fs::path parent = trimmed.parent_path();
    if (name.empty() || name == "." || name == ".." || parent.empty()) return {};
    return {name, parent};
  }

 private:
  std::unordered_map<std::string, fs::path> parents_;
};

// How many (original, trashed) pairs an entry has; extra elements of the
// longer list are ignored.
std::size_t pair_count(const TrashEntry& entry);

// The stored file of an item: "files/NAME" beside its "info/NAME.trashinfo".
fs::path stored_file_of(const TrashItem& item);

// The identity of the stored file at `stored`, device and inode only.
std::optional<FileIdentity> identity_of(const fs::path& stored);

// The identity a log entry keeps of a stored file with this status.
inline FileIdentity identity_from(const struct stat& status) {
  return FileIdentity(status).file_only();
}

// Reads a log piece by piece: the top-level list is followed here, and each
// of its entries is parsed on its own once complete. A log of a hundred
// thousand entries then never needs its whole text, nor a parse of all of
// it, in memory at once: only the entries it makes.
class LogReader {
 public:
  using Sink = std::function<void(TrashEntry&&)>;
  LogReader() = default;
  // Each entry goes to `sink` as soon as it is read, and is not kept.
  explicit LogReader(Sink sink) : sink_(std::move(sink)) {}

  // Takes the next piece of the text; false once the log is known bad.
  bool feed(std::string_view piece);

  Result<std::vector<TrashEntry>> finish();

 private:
  enum class State { Start, First, Next, Inside, After, Done };

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Where the next quote or backslash is, from `from` on (the end when none).
  static std::size_t string_run_end(std::string_view piece, std::size_t from) {
    const std::size_t quote = piece.find('"', from);
    const std::size_t end = quote == std::string_view::npos ? piece.size() : quote;
    const std::size_t backslash = piece.substr(0, end).find('\\', from);
    return backslash == std::string_view::npos ? end : backslash;
  }

  Error damaged() const { return {kCorrupt, "entry " + std::to_string(read_ + 1) + " is damaged"}; }

  void finish_entry();

  State state_ = State::Start;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::string current_;
  simdjson::dom::parser parser_;
  Sink sink_;
  std::size_t read_ = 0;
  std::vector<TrashEntry> entries_;
  std::optional<Error> error_;
};

inline constexpr JsonLogFile kTrashLogFile{kTrashLogName, "restore log"};

// Feeds the log to `reader` piece by piece; false when there is no log yet.
inline Result<bool> feed_log(LogReader& reader) {
  return kTrashLogFile.feed([&reader](std::string_view piece) { return reader.feed(piece); });
}

// The log's entries; none when there is no log yet.
Result<std::vector<TrashEntry>> load_log();

// Settles the entries of a trash that stopped half way (its process died):
// each path whose item is in the trash stays, the others go, and so do the
// info files written for items that never moved. True when anything changed.
bool reconcile_pending(std::vector<TrashEntry>& entries);

// Writes the entries as the log, atomically.
Result<void> save_log(const std::vector<TrashEntry>& entries);

}  // namespace corvane::trash_log_parts
