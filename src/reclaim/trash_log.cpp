#include "reclaim/trash_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFields[] = {"id",        "modelName", "originalPaths", "trashedPaths",
                                   "trashedAt", "sizeBytes", "source"};

ojson text_array(const std::vector<std::string>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

bool read_text(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_text_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool read_i64(const json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

bool read_u64(const json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

// One field by its position in the field order.
bool read_field(int index, const json& value, TrashEntry& entry) {
  switch (index) {
    case 0:
      return read_text(value, entry.id);
    case 1:
      return read_text(value, entry.model_name);
    case 2:
      return read_text_list(value, entry.original_paths);
    case 3:
      return read_text_list(value, entry.trashed_paths);
    case 4:
      return read_i64(value, entry.trashed_at);
    case 5:
      return read_u64(value, entry.size_bytes);
    case 6:
      return read_text(value, entry.source);
  }
  return false;
}

// An entry as an object (any key order, other keys ignored) or as an array of
// exactly the seven values in field order.
std::optional<TrashEntry> read_entry(const json& value) {
  TrashEntry entry;
  constexpr int kCount = static_cast<int>(std::size(kFields));
  if (value.is_array()) {
    if (value.size() != static_cast<std::size_t>(kCount)) return std::nullopt;
    for (int i = 0; i < kCount; ++i)
      if (!read_field(i, value[static_cast<std::size_t>(i)], entry)) return std::nullopt;
    return entry;
  }
  if (!value.is_object()) return std::nullopt;
  for (int i = 0; i < kCount; ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end() || !read_field(i, *it, entry)) return std::nullopt;
  }
  return entry;
}

std::int64_t clock_since_epoch(auto unit) {
  using namespace std::chrono;
  const auto count = duration_cast<decltype(unit)>(system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

// Moves an unreadable log aside ("trash_log.json.corrupt-{seconds}") so that
// writing a new one never destroys entries someone may still recover by hand.
std::expected<void, std::string> keep_unreadable_log(const fs::path& path) {
  const std::string base =
      path.native() + ".corrupt-" + std::to_string(clock_since_epoch(std::chrono::seconds{}));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const int error = rename_no_replace(path, aside);
    if (error == 0 || error == ENOENT) return {};
    if (error != EEXIST) return std::unexpected(os_error_text(error));
  }
  return std::unexpected(os_error_text(EEXIST));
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

// The (original, trashed) pairs of an entry; extra elements of the longer list are ignored.
template <class Fn>
auto for_each_pair(const TrashEntry& entry, Fn fn) -> decltype(fn(entry.id, entry.id)) {
  const std::size_t count = std::min(entry.original_paths.size(), entry.trashed_paths.size());
  for (std::size_t i = 0; i < count; ++i)
    if (auto outcome = fn(entry.original_paths[i], entry.trashed_paths[i]); !outcome)
      return outcome;
  return {};
}

}  // namespace

ojson to_json(const TrashEntry& e) {
  ojson j = ojson::object();
  j["id"] = e.id;
  j["modelName"] = e.model_name;
  j["originalPaths"] = text_array(e.original_paths);
  j["trashedPaths"] = text_array(e.trashed_paths);
  j["trashedAt"] = e.trashed_at;
  j["sizeBytes"] = e.size_bytes;
  j["source"] = e.source;
  return j;
}

ojson to_json(const TrashResult& r) {
  ojson j = ojson::object();
  j["success"] = r.success;
  j["deletedPaths"] = text_array(r.deleted_paths);
  j["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
  return j;
}

std::string trash_log_text(const std::vector<TrashEntry>& entries) {
  ojson list = ojson::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return dump_pretty(list);
}

std::optional<std::vector<TrashEntry>> parse_trash_log(std::string_view text) {
  // The reader keeps only the last of repeated keys, so they are caught while
  // parsing: a repeated key makes the file unreadable.
  bool repeated_key = false;
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          repeated_key = true;
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || repeated_key || !value.is_array()) return std::nullopt;
  std::vector<TrashEntry> entries;
  entries.reserve(value.size());
  for (const auto& element : value) {
    auto entry = read_entry(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

fs::path normalize_path(const fs::path& path) {
  auto [name, parent] = Normalizer::split(path);
  if (name.empty()) return path;
  auto real = canonical_path(parent);
  return (real ? *real : parent) / name;
}

std::optional<TrashItem> find_trash_item(const std::string& original, const std::string& trashed) {
  Normalizer normalizer;
  const std::string wanted = normalizer.key(original);
  // The recorded item is usually still there: read it alone before listing
  // every trash folder.
  if (!trashed.empty()) {
    if (auto item = trash::read_item(trashed);
        item && normalizer.key(item->original_location()) == wanted)
      return item;
  }
  std::optional<TrashItem> newest;
  for (auto& item : trash::list_items()) {
    if (normalizer.key(item.original_location()) != wanted) continue;
    if (item.id == trashed) return std::move(item);
    if (!newest || item.time_deleted >= newest->time_deleted) newest = std::move(item);
  }
  return newest;
}

TrashLog::TrashLog() : lock_(mutex()) {
  auto folder = app_data_folder();
  if (!folder) return;
  const fs::path path = *folder / kTrashLogName;
  if (!stat_path(path, false)) return;
  auto text = read_file(path);
  auto parsed = text ? parse_trash_log(*text) : std::nullopt;
  if (!parsed) {
    unreadable_ = true;
    return;
  }
  entries_ = std::move(*parsed);
}

std::mutex& TrashLog::mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<TrashEntry> TrashLog::read() {
  TrashLog log;
  return std::move(log.entries_);
}

const TrashEntry* TrashLog::find(const std::string& id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

std::expected<void, std::string> TrashLog::save() {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected("Cannot find home folder");
  if (auto made = create_folders(*folder); !made) return made;
  const fs::path path = *folder / kTrashLogName;
  if (unreadable_) {
    if (auto kept = keep_unreadable_log(path); !kept) return kept;
  }
  auto written = write_file_atomic(path, trash_log_text(entries_));
  if (written) unreadable_ = false;
  return written;
}

TrashResult trash_model(const TrashRequest& request) {
  TrashResult result;
  std::vector<std::string> trashed_paths;
  for (const auto& path : request.paths) {
    if (!stat_path(path, false)) continue;
    auto item = trash::move_to_trash(path);
    if (!item) {
      if (!result.error) result.error = "Could not trash " + path + ": " + item.error();
      continue;
    }
    result.deleted_paths.push_back(path);
    // The item the move itself made: looking it up again could pick another
    // item trashed from the same place within the same second.
    trashed_paths.push_back(item->id);
  }
  if (!result.deleted_paths.empty()) {
    TrashLog log;
    TrashEntry entry;
    entry.id = request.model_id + "-" + std::to_string(clock_since_epoch(std::chrono::nanoseconds{}));
    entry.model_name = request.model_name;
    entry.original_paths = result.deleted_paths;
    entry.trashed_paths = std::move(trashed_paths);
    entry.trashed_at = clock_since_epoch(std::chrono::seconds{});
    entry.size_bytes = request.size_bytes;
    entry.source = request.source;
    log.entries().push_back(std::move(entry));
    if (auto saved = log.save(); !saved && !result.error)
      result.error = "Trashed, but the restore log could not be saved: " + saved.error();
  }
  result.success = !result.deleted_paths.empty() && !result.error;
  return result;
}

std::vector<TrashEntry> trash_entries_in_trash() {
  Normalizer normalizer;
  std::unordered_set<std::string> in_trash;
  for (const auto& item : trash::list_items())
    in_trash.insert(normalizer.key(item.original_location()));
  std::vector<TrashEntry> present;
  for (auto& entry : TrashLog::read()) {
    const bool found = std::ranges::any_of(entry.original_paths, [&](const std::string& path) {
      return in_trash.contains(normalizer.key(path));
    });
    if (found) present.push_back(std::move(entry));
  }
  return present;
}

namespace {

// Drops the entry from the log once its items were dealt with.
std::expected<void, std::string> forget_entry(TrashLog& log, const std::string& id) {
  std::erase_if(log.entries(), [&](const TrashEntry& e) { return e.id == id; });
  return log.save();
}

}  // namespace

std::expected<void, std::string> restore_trash_entry(const std::string& id) {
  TrashLog log;
  const TrashEntry* entry = log.find(id);
  if (!entry) return std::unexpected("Trash entry not found");
  auto restored = for_each_pair(
      *entry,
      [](const std::string& original,
         const std::string& trashed) -> std::expected<void, std::string> {
        if (path_exists(original))
          return std::unexpected("Something already exists at " + original +
                                 ". Move it away and try again.");
        auto item = find_trash_item(original, trashed);
        if (!item) return {};
        if (auto done = trash::restore_item(*item); !done)
          return std::unexpected("Cannot restore " + original + ": " + done.error());
        return {};
      });
  if (!restored) return restored;
  return forget_entry(log, id);
}

std::expected<void, std::string> delete_trash_entry(const std::string& id) {
  TrashLog log;
  const TrashEntry* entry = log.find(id);
  if (!entry) return std::unexpected("Trash entry not found");
  auto purged = for_each_pair(
      *entry,
      [](const std::string& original,
         const std::string& trashed) -> std::expected<void, std::string> {
        auto item = find_trash_item(original, trashed);
        if (!item) return {};
        return trash::purge_item(*item);
      });
  if (!purged) return purged;
  return forget_entry(log, id);
}

}  // namespace corvane
