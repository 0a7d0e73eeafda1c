#include "reclaim/trash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/kept_aside.hpp"
#include "core/link_on_way.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/mounts.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFields[] = {"id",        "modelName", "originalPaths", "trashedPaths",
                                   "trashedAt", "sizeBytes", "source"};
constexpr std::string_view kItemsField = "trashedItems";
// Written, as true, only on entries whose items may not have moved yet.
constexpr std::string_view kPendingField = "pending";

using simdjson::dom::element;

ojson text_array(const std::vector<std::string>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

bool read_text(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

bool read_text_list(element value, std::vector<std::string>& out) {
  simdjson::dom::array list;
  if (value.get_array().get(list)) return false;
  out.clear();
  for (element item : list) {
    out.emplace_back();
    if (!read_text(item, out.back())) return false;
  }
  return true;
}

bool read_i64(element value, std::int64_t& out) {
  return !value.get_int64().get(out);
}

bool read_u64(element value, std::uint64_t& out) {
  return !value.get_uint64().get(out);
}

// One field by its position in the field order.
bool read_field(int index, element value, TrashEntry& entry) {
  switch (index) {
    case 0: return read_text(value, entry.id);
    case 1: return read_text(value, entry.model_name);
    case 2: return read_text_list(value, entry.original_paths);
    case 3: return read_text_list(value, entry.trashed_paths);
    case 4: return read_i64(value, entry.trashed_at);
    case 5: return read_u64(value, entry.size_bytes);
    case 6: return read_text(value, entry.source);
  }
  return false;
}

bool read_identities(element value, std::vector<FileIdentity>& out) {
  simdjson::dom::array list;
  if (value.get_array().get(list)) return false;
  for (element item : list) {
    simdjson::dom::object object;
    if (item.get_object().get(object)) return false;
    FileIdentity identity;
    element device, inode;
    if (object["device"].get(device) || object["inode"].get(inode) ||
        !read_u64(device, identity.device) || !read_u64(inode, identity.inode))
      return false;
    out.push_back(identity);
  }
  return true;
}

// Whether any object at or below `value` repeats a key: the log's readers
// would keep only one of them, so such a file is not a log we trust.
bool repeats_a_key(element value) {
  if (simdjson::dom::array list; !value.get_array().get(list)) {
    for (element item : list)
      if (repeats_a_key(item)) return true;
    return false;
  }
  simdjson::dom::object object;
  if (value.get_object().get(object)) return false;
  if (object.size() > 1) {
    std::vector<std::string_view> keys;
    for (auto field : object) keys.push_back(field.key);
    std::ranges::sort(keys);
    if (std::ranges::adjacent_find(keys) != keys.end()) return true;
  }
  for (auto field : object)
    if (repeats_a_key(field.value)) return true;
  return false;
}

// An entry as an object (any key order, other keys ignored) or as an array of
// exactly the seven values in field order.
std::optional<TrashEntry> read_entry(element value) {
  TrashEntry entry;
  constexpr int kCount = static_cast<int>(std::size(kFields));
  if (simdjson::dom::array list; !value.get_array().get(list)) {
    if (list.size() != static_cast<std::size_t>(kCount)) return std::nullopt;
    int i = 0;
    for (element field : list)
      if (!read_field(i++, field, entry)) return std::nullopt;
    return entry;
  }
  simdjson::dom::object object;
  if (value.get_object().get(object)) return std::nullopt;
  for (int i = 0; i < kCount; ++i) {
    element field;
    if (object[kFields[i]].get(field) || !read_field(i, field, entry)) return std::nullopt;
  }
  if (element items; !object[kItemsField].get(items)) {
    if (!read_identities(items, entry.trashed_items)) return std::nullopt;
  }
  if (element pending; !object[kPendingField].get(pending)) {
    if (pending.get_bool().get(entry.pending)) return std::nullopt;
  }
  // Identities line up with the trashed paths, or there are none at all.
  if (!entry.trashed_items.empty() && entry.trashed_items.size() != entry.trashed_paths.size())
    return std::nullopt;
  return entry;
}

std::int64_t clock_since_epoch(auto unit) {
  using namespace std::chrono;
  const auto count = duration_cast<decltype(unit)>(system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::int64_t>(count);
}

// Moves an unreadable log aside ("trash_log.json.corrupt-{seconds}") so that
// writing a new one never destroys entries someone may still recover by
// hand. Returns where it went.
Result<std::string> keep_unreadable_log(const fs::path& path) {
  const std::string base =
      path.native() + ".corrupt-" + std::to_string(clock_since_epoch(std::chrono::seconds{}));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const int error = rename_no_replace(path, aside);
    if (error == 0) {
      note_kept_aside(aside);
      return aside;
    }
    if (error != EEXIST) return std::unexpected(os_error(error));
  }
  return std::unexpected(os_error(EEXIST));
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
std::size_t pair_count(const TrashEntry& entry) {
  return std::min(entry.original_paths.size(), entry.trashed_paths.size());
}

// The stored file of an item: "files/NAME" beside its "info/NAME.trashinfo".
fs::path stored_file_of(const TrashItem& item) {
  const fs::path info(item.id);
  return info.parent_path().parent_path() / "files" / info.stem();
}

std::optional<FileIdentity> identity_of(const fs::path& stored) {
  auto status = stat_path(stored, false);
  if (!status) return std::nullopt;
  return FileIdentity(*status).file_only();
}

bool deleted_at(std::int64_t time_deleted, std::int64_t when) {
  const std::int64_t gap = time_deleted - when;
  return gap >= -kDeletionDateSlack && gap <= kDeletionDateSlack;
}

// Whether an item's info file is the one the entry recorded for path number
// `index`. The log keeps its paths as text, so an info file whose name is not
// UTF-8 comes back from it with U+FFFD in place of those bytes: such a one
// matches by its text, and only when the entry kept the item's identity,
// which then decides.
bool is_recorded_id(const std::string& id, const TrashEntry& entry, std::size_t index) {
  const std::string& recorded = entry.trashed_paths[index];
  if (id == recorded) return true;
  return index < entry.trashed_items.size() && path_text(id) == recorded;
}

// Whether an item that went to the trash from `place` (its original
// location) at `time_deleted` can be path number `index` of `entry`.
bool is_recorded_place(const TrashEntry& entry, std::size_t index, const std::string& place,
                       std::int64_t time_deleted, Normalizer& normalizer) {
  if (!deleted_at(time_deleted, entry.trashed_at)) return false;
  // The log keeps paths as text, so the places are compared as text; the
  // same bytes are the same place without resolving anything.
  return place == entry.original_paths[index] ||
         path_text(normalizer.key(place)) == path_text(normalizer.key(entry.original_paths[index]));
}

// Whether `item` is exactly what path number `index` of `entry` went to.
bool is_recorded_item(const TrashEntry& entry, std::size_t index, const TrashItem& item,
                      Normalizer& normalizer) {
  if (!is_recorded_place(entry, index, item.original_location().native(), item.time_deleted,
                         normalizer))
    return false;
  if (index < entry.trashed_items.size())
    return identity_of(stored_file_of(item)) == entry.trashed_items[index];
  return true;
}

// The exact item among those listed, or nothing.
std::optional<TrashItem> pick_item(const TrashEntry& entry, std::size_t index,
                                   const std::vector<TrashItem>& items, Normalizer& normalizer) {
  const std::string& trashed = entry.trashed_paths[index];
  std::optional<TrashItem> newest;
  for (const auto& item : items) {
    if (!trashed.empty() && !is_recorded_id(item.id, entry, index)) continue;
    if (!is_recorded_item(entry, index, item, normalizer)) continue;
    if (!trashed.empty()) return item;
    if (!newest || item.time_deleted >= newest->time_deleted) newest = item;
  }
  return newest;
}

// Our own data folder, every trash folder, and whatever holds or lies inside
// one of them: trashing any of these would lose the restore log or every
// app's record of its trash items.
std::optional<std::string> protected_reason(const fs::path& path) {
  auto [name, parent] = Normalizer::split(path);
  if (name.empty()) return std::nullopt;
  auto real_parent = canonical_path(parent);
  const fs::path real = (real_parent ? *real_parent : parent) / name;
  auto overlaps = [&](const std::optional<fs::path>& folder) {
    if (!folder) return false;
    auto real_folder = canonical_path(*folder);
    const fs::path& f = real_folder ? *real_folder : *folder;
    return path_starts_with(real, f) || path_starts_with(f, real);
  };
  if (overlaps(app_data_folder())) return "Corvane's own data folder cannot be trashed";
  if (overlaps(trash::home_trash_folder())) return "the trash itself cannot be trashed";
  // Volume trash folders: $topdir/.Trash/$uid and $topdir/.Trash-$uid.
  for (const auto& part : real) {
    const std::string& text = part.native();
    if (text == ".Trash" || text.starts_with(".Trash-"))
      return "the trash itself cannot be trashed";
  }
  return std::nullopt;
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
  ojson items = ojson::array();
  for (const auto& identity : e.trashed_items)
    items.push_back(ojson{{"device", identity.device}, {"inode", identity.inode}});
  j[kItemsField] = std::move(items);
  return j;
}

ojson to_json(const TrashResult& r) {
  ojson j = ojson::object();
  j["success"] = r.success;
  j["deletedPaths"] = text_array(r.deleted_paths);
  j["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
  return j;
}

void append_freed(ojson& answer, const TrashResult& r) {
  if (r.freed_bytes == 0) return;
  answer["freedBytes"] = r.freed_bytes;
  ojson volumes = ojson::array();
  for (const auto& v : r.volumes)
    if (v.bytes > 0) volumes.push_back(ojson{{"mountPoint", v.mount_point}, {"bytes", v.bytes}});
  answer["volumes"] = std::move(volumes);
}

void add_freed(TrashResult& into, const TrashResult& from) {
  into.freed_bytes += from.freed_bytes;
  for (const auto& v : from.volumes) {
    auto at = std::ranges::find(into.volumes, v.mount_point, &FreedOnVolume::mount_point);
    if (at == into.volumes.end())
      into.volumes.push_back(v);
    else
      at->bytes += v.bytes;
  }
}

namespace {

// Appends a JSON string exactly as the pretty form of our files writes it.
void append_quoted(std::string& out, const std::string& text) {
  // Plain printable ASCII needs no escaping; anything else goes through the
  // JSON writer, which escapes and repairs it.
  const bool plain = std::ranges::all_of(
      text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += dump_compact(ojson(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// `"key": ` at the given indentation.
void append_key(std::string& out, int indent, std::string_view key) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += '"';
  out += key;
  out += "\": ";
}

void append_texts(std::string& out, int indent, const std::vector<std::string>& items) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.append(static_cast<std::size_t>(indent + 2), ' ');
    append_quoted(out, items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out.append(static_cast<std::size_t>(indent), ' ');
  out += ']';
}

void append_identities(std::string& out, const std::vector<FileIdentity>& items) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "      {\n        \"device\": " + std::to_string(items[i].device) +
           ",\n        \"inode\": " + std::to_string(items[i].inode) + "\n      }";
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += "    ]";
}

}  // namespace

// The same text as the pretty form of the entries' JSON, written directly:
// building a JSON value of a large log first costs many times more.
std::string trash_log_text(const std::vector<TrashEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const TrashEntry& e = entries[n];
    out += "  {\n";
    append_key(out, 4, kFields[0]);
    append_quoted(out, e.id);
    out += ",\n";
    append_key(out, 4, kFields[1]);
    append_quoted(out, e.model_name);
    out += ",\n";
    append_key(out, 4, kFields[2]);
    append_texts(out, 4, e.original_paths);
    out += ",\n";
    append_key(out, 4, kFields[3]);
    append_texts(out, 4, e.trashed_paths);
    out += ",\n";
    append_key(out, 4, kFields[4]);
    out += std::to_string(e.trashed_at) + ",\n";
    append_key(out, 4, kFields[5]);
    out += std::to_string(e.size_bytes) + ",\n";
    append_key(out, 4, kFields[6]);
    append_quoted(out, e.source);
    out += ",\n";
    append_key(out, 4, kItemsField);
    append_identities(out, e.trashed_items);
    if (e.pending) {
      out += ",\n";
      append_key(out, 4, kPendingField);
      out += "true";
    }
    out += n + 1 < entries.size() ? "\n  },\n" : "\n  }\n";
  }
  out += ']';
  return out;
}

namespace {

const Error kNotJson{kCorrupt, "it is cut short or is not JSON"};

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
  bool feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size() && !error_; ++i) {
      const char c = piece[i];
      switch (state_) {
        case State::Start:
          if (is_space(c)) break;
          if (c == '[') {
            state_ = State::First;
          } else {
            error_ = c == '{' ? Error{kCorrupt, "it is not a list of entries"} : kNotJson;
          }
          break;
        case State::First:
        case State::Next:
          if (is_space(c)) break;
          if (c == ']' && state_ == State::First) {
            state_ = State::Done;
          } else if (c == '{' || c == '[') {
            state_ = State::Inside;
            depth_ = 1;
            current_.assign(1, c);
          } else if (c == ']' || c == ',') {
            error_ = kNotJson;
          } else {
            error_ = damaged();
          }
          break;
        case State::Inside: {
          // The rest of the entry up to its last bracket, taken in one go
          // where possible.
          std::size_t j = i;
          for (; j < piece.size(); ++j) {
            if (in_string_ && !escaped_) {
              // Most of an entry is the text of its strings: skipped a run
              // at a time, up to the next quote or backslash.
              j = string_run_end(piece, j);
              if (j == piece.size()) break;
            }
            const char d = piece[j];
            if (in_string_) {
              if (escaped_)
                escaped_ = false;
              else if (d == '\\')
                escaped_ = true;
              else if (d == '"')
                in_string_ = false;
            } else if (d == '"') {
              in_string_ = true;
            } else if (d == '{' || d == '[') {
              ++depth_;
            } else if (d == '}' || d == ']') {
              if (--depth_ == 0) break;
            }
          }
          current_.append(piece.substr(i, std::min(j + 1, piece.size()) - i));
          i = std::min(j, piece.size() - 1);
          if (j < piece.size()) {
            finish_entry();
            state_ = State::After;
          }
          break;
        }
        case State::After:
          if (is_space(c)) break;
          if (c == ',')
            state_ = State::Next;
          else if (c == ']')
            state_ = State::Done;
          else
            error_ = kNotJson;
          break;
        case State::Done:
          if (!is_space(c)) error_ = kNotJson;
          break;
      }
    }
    return !error_;
  }

  Result<std::vector<TrashEntry>> finish() {
    if (!error_ && state_ != State::Done) error_ = kNotJson;
    if (error_) return std::unexpected(*error_);
    return std::move(entries_);
  }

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

  void finish_entry() {
    element value;
    if (parser_.parse(current_.data(), current_.size()).get(value)) {
      error_ = kNotJson;
      return;
    }
    if (repeats_a_key(value)) {
      error_ = Error{kCorrupt, "a key repeats in it"};
      return;
    }
    auto entry = read_entry(value);
    if (!entry) {
      error_ = damaged();
      return;
    }
    ++read_;
    if (sink_)
      sink_(std::move(*entry));
    else
      entries_.push_back(std::move(*entry));
    // A giant entry does not keep its memory for the small ones after it.
    if (current_.capacity() > (std::size_t{1} << 20)) std::string().swap(current_);
  }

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

}  // namespace

Result<std::vector<TrashEntry>> read_trash_log(std::string_view text) {
  LogReader reader;
  reader.feed(text);
  return reader.finish();
}

std::optional<std::vector<TrashEntry>> parse_trash_log(std::string_view text) {
  auto entries = read_trash_log(text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

Error unreadable_log(std::string_view reason) {
  return {kCorrupt,
          "The restore log could not be read: " + std::string(reason) + "; nothing was changed"};
}

std::size_t trash_log_read_limit() {
  // The log is ours and grows with what the user trashed: it is refused only
  // when it could not be held in memory, never at a fixed size that a long
  // history of long names passes.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t quarter =
      pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page)
                            : 0;
  return std::max(kLogFileLimit, quarter);
}

fs::path normalize_path(const fs::path& path) {
  auto [name, parent] = Normalizer::split(path);
  if (name.empty()) return path;
  auto real = canonical_path(parent);
  return (real ? *real : parent) / name;
}

namespace {

// Where the entries' items may be: the trash folders of the volumes holding
// these paths are the only ones worth a look. A recorded item names its
// trash folder; an entry that never knew its item went to the trash of its
// original place.
// Each place once: a trash of a hundred thousand entries has its items in
// a handful of trash folders, and each place is matched against every mount.
std::vector<fs::path> paths_of(const std::vector<TrashEntry>& entries) {
  std::vector<fs::path> out;
  std::unordered_set<std::string> seen;
  auto add = [&](fs::path place) {
    if (seen.insert(place.native()).second) out.push_back(std::move(place));
  };
  for (const auto& entry : entries)
    for (std::size_t i = 0; i < entry.original_paths.size(); ++i) {
      if (i < entry.trashed_paths.size() && !entry.trashed_paths[i].empty()) {
        // The info file's trash folder is on the info file's volume.
        const fs::path info(entry.trashed_paths[i]);
        add(info.has_parent_path() && info.parent_path().has_parent_path()
                ? info.parent_path().parent_path()
                : info);
      } else {
        add(normalize_path(entry.original_paths[i]));
      }
    }
  return out;
}

}  // namespace

std::optional<TrashItem> find_trash_item(const TrashEntry& entry, std::size_t index) {
  if (index >= pair_count(entry)) return std::nullopt;
  Normalizer normalizer;
  const std::string& trashed = entry.trashed_paths[index];
  // The recorded item is read alone; only entries that never knew their item
  // look through every trash folder.
  if (!trashed.empty()) {
    auto item = trash::read_item(trashed);
    if (item && is_recorded_item(entry, index, *item, normalizer)) return item;
    // A recorded name that was not UTF-8 (U+FFFD in its text) is looked for
    // among all items by its text.
    if (item || trashed.find("\xef\xbf\xbd") == std::string::npos) return std::nullopt;
  }
  return pick_item(entry, index, trash::list_items_holding(paths_of({entry})), normalizer);
}

namespace {

std::optional<fs::path> log_path() {
  auto folder = app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / kTrashLogName;
}

// Feeds the log at `path` to `reader` piece by piece; false when there is no
// log yet. A log that exists and cannot be read is an error, never an empty
// log. It is ours, not a link, a regular file, and no larger than the read
// limit.
Result<bool> feed_log(const fs::path& path, LogReader& reader) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return false;
    if (error == ELOOP) return std::unexpected(unreadable_log(path_text(path) + " is a link"));
    return std::unexpected(unreadable_log(os_error_text(error)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable_log(os_error_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(unreadable_log(path_text(path) + " is not a regular file"));
  const std::size_t limit = trash_log_read_limit();
  auto too_large = [&] {
    return unreadable_log(path_text(path) + " is larger than " + std::to_string(limit >> 20) +
                          " MiB");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large());
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable_log(os_error_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit) return std::unexpected(too_large());
    if (!reader.feed({buffer.data(), static_cast<std::size_t>(n)})) break;
  }
  return true;
}

// The log's entries; none when there is no log yet.
Result<std::vector<TrashEntry>> load_log(const fs::path& path) {
  LogReader reader;
  auto fed = feed_log(path, reader);
  if (!fed) return std::unexpected(fed.error());
  if (!*fed) return std::vector<TrashEntry>{};
  auto entries = reader.finish();
  if (!entries) return std::unexpected(unreadable_log(entries.error().message));
  return entries;
}

// The info file of an item that a pending entry names, when it is the one
// that entry wrote and its item never arrived: the info file goes, so that
// no trash is left listing an item that is not there.
void remove_unfilled_info(const TrashEntry& entry, std::size_t index) {
  const fs::path info(entry.trashed_paths[index]);
  if (!trash::is_info_name(info.filename().native())) return;
  struct stat st;
  if (::lstat(stored_file_of(TrashItem{info.native(), {}, {}, 0}).c_str(), &st) == 0 ||
      errno != ENOENT)
    return;
  auto item = trash::read_item(info.native());
  if (!item || path_text(item->original_location().native()) !=
                   path_text(normalize_path(entry.original_paths[index]).native()))
    return;
  ::unlink(info.c_str());
}

// Settles the entries of a trash that stopped half way (its process died):
// each path whose item is in the trash stays, the others go, and so do the
// info files written for items that never moved. True when anything changed.
bool reconcile_pending(std::vector<TrashEntry>& entries) {
  bool changed = false;
  for (auto& entry : entries) {
    if (!entry.pending) continue;
    changed = true;
    TrashEntry kept = entry;
    kept.original_paths.clear();
    kept.trashed_paths.clear();
    kept.trashed_items.clear();
    kept.pending = false;
    std::int64_t latest = 0;
    for (std::size_t i = 0; i < pair_count(entry); ++i) {
      const bool known = i < entry.trashed_items.size();
      const fs::path stored = stored_file_of(TrashItem{entry.trashed_paths[i], {}, {}, 0});
      if (known && identity_of(stored) == entry.trashed_items[i]) {
        kept.original_paths.push_back(entry.original_paths[i]);
        kept.trashed_paths.push_back(entry.trashed_paths[i]);
        kept.trashed_items.push_back(entry.trashed_items[i]);
        if (auto item = trash::read_item(entry.trashed_paths[i]))
          latest = std::max(latest, item->time_deleted);
        continue;
      }
      // Still in its place, or gone some other way: not in this entry.
      remove_unfilled_info(entry, i);
    }
    if (latest != 0) kept.trashed_at = latest;
    entry = std::move(kept);
  }
  if (changed) std::erase_if(entries, [](const TrashEntry& e) { return e.original_paths.empty(); });
  return changed;
}

}  // namespace

Result<TrashLog> TrashLog::open() {
  auto path = log_path();
  if (!path) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  auto lock = FileLock::acquire(FileLock::beside(*path));
  if (!lock) return std::unexpected(lock.error());
  auto entries = load_log(*path);
  if (!entries) return std::unexpected(entries.error());
  TrashLog log;
  log.lock_.emplace(std::move(*lock));
  log.entries_ = std::move(*entries);
  // Under the lock, a pending entry is one whose trash was cut short: every
  // trash holds the lock from its first save to its last.
  if (reconcile_pending(log.entries_)) {
    if (auto saved = log.save(); !saved) return std::unexpected(saved.error());
  }
  return log;
}

Result<std::vector<TrashEntry>> TrashLog::read() {
  auto path = log_path();
  if (!path) return std::vector<TrashEntry>{};
  return load_log(*path);
}

const TrashEntry* TrashLog::find(const std::string& id) const {
  for (const auto& e : entries_)
    if (e.id == id && !e.pending) return &e;
  return nullptr;
}

namespace {

Result<void> save_log(const std::vector<TrashEntry>& entries) {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  if (auto made = create_folders(*folder); !made) return made;
  auto written = write_file_atomic(*folder / kTrashLogName, trash_log_text(entries));
  if (written) trash::step_reached();
  return written;
}

}  // namespace

Result<void> TrashLog::save() {
  return save_log(entries_);
}

Result<std::string> set_aside_trash_log() {
  auto path = log_path();
  if (!path) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  auto lock = FileLock::acquire(FileLock::beside(*path));
  if (!lock) return std::unexpected(lock.error());
  if (!stat_path(*path, false))
    return std::unexpected(Error{kNotFound, "There is no restore log to set aside"});
  if (load_log(*path))
    return std::unexpected(Error{kRefused, "The restore log can be read; it was not set aside"});
  return keep_unreadable_log(*path);
}

namespace {

FileIdentity identity_from(const struct stat& status) {
  return FileIdentity(status).file_only();
}

// What a stored item takes on disk, as du counts it; a link counts only its own.
std::uint64_t stored_bytes(const TrashItem& item) {
  const fs::path stored = stored_file_of(item);
  auto status = stat_path(stored, false);
  if (!status) return 0;
  if (S_ISDIR(status->st_mode)) return trash::disk_usage(stored);
  return static_cast<std::uint64_t>(status->st_blocks) * 512;
}

// Counts an item that went into a trash folder against that folder's volume.
void count_freed(TrashResult& result, const TrashItem& item) {
  const fs::path trash = fs::path(item.id).parent_path().parent_path();
  auto real = canonical_path(trash);
  auto mount = mount_point_of(real ? *real : trash);
  TrashResult one;
  one.freed_bytes = stored_bytes(item);
  one.volumes.push_back({mount ? path_text(mount->native()) : std::string(), one.freed_bytes});
  add_freed(result, one);
}

// Whether `target` lies within another path of the request, which is
// trashed on its own: the link then goes alone.
bool within_other_path(const TrashRequest& request, std::size_t index, const fs::path& target) {
  for (std::size_t j = 0; j < request.paths.size(); ++j) {
    if (j == index || request.paths[j].find('\0') != std::string::npos) continue;
    if (path_starts_with(target, normalize_path(request.paths[j]))) return true;
  }
  return false;
}

// One path of a trash: what the entry records, and the move planned for it.
struct PathMove {
  std::string original;
  trash::PlannedMove plan;
  // This step is a link whose data is the step before it: it only goes with
  // that data, and the data goes back when the link cannot follow.
  bool link_of_previous = false;
  std::optional<TrashItem> item;
};

// One request on its way into the trash.
struct Job {
  const TrashRequest* request = nullptr;
  TrashResult* result = nullptr;
  TrashEntry entry;
  std::vector<PathMove> steps;
  std::optional<std::string> missing;
  std::uint64_t companion_bytes = 0;

  void fail(const std::string& path, const std::string& why) {
    if (!result->error) result->error = "Could not trash " + path_text(path) + ": " + why;
  }
};

// The names picked so far in one trash, so that no two paths take one name.
using Taken = std::unordered_set<std::string>;

std::optional<trash::PlannedMove> plan_step(Job& job, const std::string& path, Taken& taken,
                                            const std::string& shown_as) {
  auto plan = trash::plan_move_to_trash(path, taken);
  if (!plan) {
    job.fail(shown_as, plan.error().message);
    return std::nullopt;
  }
  taken.insert(plan->id());
  return std::move(*plan);
}

// Checks path number `index` of the request (npos for a companion) and plans
// its move, with the data it leads to for a link that stands for its data.
// Nothing is moved yet.
void plan_path(Job& job, const std::string& path, std::size_t index, Taken& taken) {
  const TrashRequest& request = *job.request;
  if (path.find('\0') != std::string::npos) return job.fail(path, "Invalid path");
  auto status = stat_path(path, false);
  if (!status) {
    // Gone already: nothing to do for this path, unless no path is left.
    if (!job.missing)
      job.missing = "Could not trash " + path_text(path) + ": " + status.error().message;
    return;
  }
  if (index < request.expected.size() && request.expected[index] != identity_from(*status))
    return job.fail(path, "it is no longer what the scan found; scan again");
  if (auto reason = protected_reason(path)) return job.fail(path, *reason);
  if (request.with_link_targets && S_ISLNK(status->st_mode)) {
    // A dangling link has no data to take along and goes alone.
    auto target = canonical_path(path);
    if (target && !within_other_path(request, index, *target)) {
      const std::string shown = path_text(target->native());
      auto refuse = [&](const std::string& why) {
        if (!job.result->error) job.result->error = "Cannot trash " + shown + ": " + why;
      };
      auto target_status = stat_path(*target, false);
      if (!target_status) return refuse(target_status.error().message);
      if (index < request.expected_targets.size() && request.expected_targets[index] &&
          *request.expected_targets[index] != identity_from(*target_status))
        return refuse("it is no longer what the scan found; scan again");
      if (auto reason = protected_reason(*target)) return refuse(*reason);
      if (path_starts_with(normalize_path(path), *target))
        return refuse("it holds the link " + path_text(path) + " itself");
      // Both trash folders are checked first, so a volume without a usable
      // trash leaves both in place.
      auto data = trash::plan_move_to_trash(*target, taken);
      if (!data) return refuse(data.error().message);
      taken.insert(data->id());
      auto link = plan_step(job, path, taken, path);
      if (!link) return;
      job.steps.push_back({target->native(), std::move(*data), false, std::nullopt});
      job.steps.push_back({path, std::move(*link), true, std::nullopt});
      return;
    }
  }
  auto plan = plan_step(job, path, taken, path);
  if (plan) job.steps.push_back({path, std::move(*plan), false, std::nullopt});
}

// The entry as it stands: every planned step while pending, the moved ones
// once done.
void describe(Job& job, bool pending) {
  TrashEntry& entry = job.entry;
  entry.original_paths.clear();
  entry.trashed_paths.clear();
  entry.trashed_items.clear();
  entry.pending = pending;
  for (const auto& step : job.steps) {
    if (!pending && !step.item) continue;
    entry.original_paths.push_back(step.original);
    entry.trashed_paths.push_back(step.item ? step.item->id : step.plan.id());
    // A rename keeps the identity, so the item will have the one checked now.
    entry.trashed_items.push_back(identity_from(step.plan.status));
    if (step.item) entry.trashed_at = step.item->time_deleted;
  }
}

// The log with every job's entry as it stands, saved (when any job has a
// path to move at all).
Result<void> save_jobs(TrashLog& log, std::vector<Job>& jobs, bool pending) {
  if (std::ranges::all_of(jobs, [](const Job& job) { return job.steps.empty(); })) return {};
  for (auto& job : jobs) {
    if (job.steps.empty()) continue;
    describe(job, pending);
    auto at = std::ranges::find(log.entries(), job.entry.id, &TrashEntry::id);
    if (at != log.entries().end())
      *at = job.entry;
    else if (!job.entry.original_paths.empty())
      log.entries().push_back(job.entry);
  }
  std::erase_if(log.entries(), [](const TrashEntry& e) { return e.original_paths.empty(); });
  return log.save();
}

// Moves the planned steps from `first` on. A name taken meanwhile by another
// program is replaced by a free one, saved in the log before the item moves.
void carry_out_steps(TrashLog& log, std::vector<Job>& jobs, Job& job, std::size_t first,
                     Taken& taken) {
  for (std::size_t k = first; k < job.steps.size(); ++k) {
    PathMove& step = job.steps[k];
    if (step.link_of_previous && !job.steps[k - 1].item) continue;
    Result<TrashItem> item = std::unexpected(Error{});
    for (int attempt = 0; attempt < 100; ++attempt) {
      item = trash::carry_out(step.plan);
      if (item || item.error().code != EEXIST) break;
      if (auto named = trash::pick_free_name(step.plan, taken); !named) {
        item = std::unexpected(named.error());
        break;
      }
      taken.insert(step.plan.id());
      if (auto saved = save_jobs(log, jobs, true); !saved) {
        item = std::unexpected(saved.error().prefixed("the restore log could not be saved: "));
        break;
      }
    }
    if (item) {
      step.item = std::move(*item);
      count_freed(*job.result, *step.item);
      continue;
    }
    if (step.link_of_previous) {
      job.fail(step.original, item.error().message);
      // The data goes back beside its link; should that fail too, the entry
      // keeps the data so that it can still be restored.
      PathMove& data = job.steps[k - 1];
      if (trash::restore_item(*data.item)) data.item.reset();
      continue;
    }
    const bool data_of_link = k + 1 < job.steps.size() && job.steps[k + 1].link_of_previous;
    if (data_of_link)
      job.result->error = job.result->error ? job.result->error
                                            : "Cannot trash " + path_text(step.original) + ": " +
                                                  item.error().message;
    else
      job.fail(step.original, item.error().message);
  }
}

}  // namespace

TrashResult trash_model(const TrashRequest& request) {
  return std::move(trash_models({request}).front());
}

std::vector<TrashResult> trash_models(const std::vector<TrashRequest>& requests,
                                      std::vector<std::string>* entry_ids) {
  std::vector<TrashResult> results(requests.size());
  if (std::ranges::all_of(requests, [](const TrashRequest& r) { return r.paths.empty(); })) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      results[i].error = "There is nothing to trash for " + requests[i].model_name;
    return results;
  }
  // The log is held from the first save to the last: an entry that another
  // holder finds pending is one whose trash was cut short.
  auto log = TrashLog::open();
  if (!log) {
    for (auto& result : results) result.error = log.error().message;
    return results;
  }
  std::vector<Job> jobs(requests.size());
  Taken taken;
  const std::string stamp = std::to_string(clock_since_epoch(std::chrono::nanoseconds{}));
  const std::int64_t now = clock_since_epoch(std::chrono::seconds{});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Job& job = jobs[i];
    job.request = &requests[i];
    job.result = &results[i];
    for (std::size_t p = 0; p < requests[i].paths.size(); ++p)
      plan_path(job, requests[i].paths[p], p, taken);
    job.entry.id = requests[i].model_id + "-" + stamp;
    // Nanosecond identifiers of one batch could still meet: the index keeps them apart.
    if (requests.size() > 1) job.entry.id += "-" + std::to_string(i);
    job.entry.model_name = requests[i].model_name;
    job.entry.source = requests[i].source;
    job.entry.size_bytes = requests[i].size_bytes;
    job.entry.trashed_at = now;
  }
  // Every item is named in the log before it moves.
  if (auto saved = save_jobs(*log, jobs, true); !saved) {
    for (auto& result : results)
      if (!result.error)
        result.error = saved.error().prefixed("The restore log could not be saved: ").message +
                       "; nothing was moved";
    return results;
  }
  for (auto& job : jobs) {
    carry_out_steps(*log, jobs, job, 0, taken);
    const bool any_moved =
        std::ranges::any_of(job.steps, [](const PathMove& s) { return s.item.has_value(); });
    // Further paths that go with the moved ones (data nothing else uses any
    // more), asked for once they are gone, and logged before they move.
    if (any_moved && !job.result->error && job.request->companions) {
      const std::size_t first = job.steps.size();
      std::vector<std::uint64_t> sizes;
      for (const auto& path : job.request->companions()) {
        const std::size_t before = job.steps.size();
        plan_path(job, path, std::string::npos, taken);
        for (std::size_t k = before; k < job.steps.size(); ++k)
          sizes.push_back(static_cast<std::uint64_t>(job.steps[k].plan.status.st_size));
      }
      if (job.steps.size() > first) {
        if (auto saved = save_jobs(*log, jobs, true); !saved) {
          job.result->error =
              saved.error().prefixed("The restore log could not be saved: ").message;
          job.steps.resize(first);
        } else {
          carry_out_steps(*log, jobs, job, first, taken);
          for (std::size_t k = first; k < job.steps.size(); ++k)
            if (job.steps[k].item) job.companion_bytes += sizes[k - first];
        }
      }
    }
  }
  for (auto& job : jobs) {
    describe(job, false);
    job.result->deleted_paths = job.entry.original_paths;
    if (job.result->deleted_paths.empty() && !job.result->error)
      job.result->error =
          job.missing ? *job.missing : "There is nothing to trash for " + job.request->model_name;
    job.entry.size_bytes = job.request->size_bytes + job.companion_bytes;
    if (entry_ids && !job.entry.original_paths.empty()) entry_ids->push_back(job.entry.id);
  }
  if (auto saved = save_jobs(*log, jobs, false); !saved) {
    for (auto& job : jobs)
      if (!job.entry.original_paths.empty() && !job.result->error)
        job.result->error =
            "Trashed, but the restore log could not be saved: " + saved.error().message;
  }
  for (auto& result : results) result.success = !result.deleted_paths.empty() && !result.error;
  return results;
}

namespace {

// The listed items by their id, and by the id's text where that differs (a
// name that is not UTF-8), so that finding each entry's recorded item among
// thousands does not look through all of them for every entry.
class ItemIndex {
 public:
  explicit ItemIndex(const std::vector<TrashItem>& items) : items_(items) { add_new(); }

  // Indexes the items added to the listing since the last call.
  void add_new() {
    for (std::size_t i = indexed_; i < items_.size(); ++i) {
      by_id_.emplace(items_[i].id, i);
      std::string text = path_text(items_[i].id);
      if (text != items_[i].id) by_id_.emplace(std::move(text), i);
    }
    indexed_ = items_.size();
  }

  // The item recorded for path `index` of `entry`, as `pick_item` finds it.
  std::optional<TrashItem> pick(const TrashEntry& entry, std::size_t index,
                                Normalizer& normalizer) const {
    const std::string& trashed = entry.trashed_paths[index];
    if (trashed.empty()) return pick_item(entry, index, items_, normalizer);
    std::vector<std::size_t> found;
    auto [first, last] = by_id_.equal_range(trashed);
    for (auto it = first; it != last; ++it) found.push_back(it->second);
    // The first in the listing wins, as when looking through all of them.
    std::ranges::sort(found);
    for (std::size_t i : found) {
      const TrashItem& item = items_[i];
      if (is_recorded_id(item.id, entry, index) && is_recorded_item(entry, index, item, normalizer))
        return item;
    }
    return std::nullopt;
  }

 private:
  const std::vector<TrashItem>& items_;
  std::size_t indexed_ = 0;
  std::unordered_multimap<std::string, std::size_t> by_id_;
};

}  // namespace

namespace {

// Finds the items of the entries of one listing. Recorded items are read
// straight from their info files, in the trash folders that hold them
// (opened once each); only entries that never knew their item (or whose
// recorded name was not UTF-8) need whole trash folders listed, each once.
class ItemFinder {
 public:
  // Whether path `i` names its item exactly (found by recorded_place).
  static bool is_recorded(const TrashEntry& entry, std::size_t i) {
    const std::string& trashed = entry.trashed_paths[i];
    return !trashed.empty() && trashed.find("\xef\xbf\xbd") == std::string::npos;
  }

  // Opens the trash folder that path `i`'s recorded item is in, when it is
  // one of this user's. Before recorded_place, one thread at a time.
  void prepare(const TrashEntry& entry, std::size_t i) {
    auto info = info_folder(entry.trashed_paths[i]);
    if (!info) return;
    OpenFolder* folder = folder_of(*info);
    // A folder that many entries look into has its stored files listed once
    // instead of each looked at on its own.
    if (folder && i < entry.trashed_items.size() && ++folder->lookups == kListAfter)
      folder->list_stored();
  }

  // The original place of path `i`'s recorded item, as the item records it,
  // when that item is still in the trash. Safe on several threads at once,
  // each with its own normalizer, once the entry is prepared.
  std::optional<std::string> recorded_place(const TrashEntry& entry, std::size_t i,
                                            Normalizer& normalizer) const {
    const std::string& trashed = entry.trashed_paths[i];
    auto info = info_folder(trashed);
    if (!info) return std::nullopt;
    auto at = folders_.find(std::string(*info));
    if (at == folders_.end() || !at->second) return std::nullopt;
    const OpenFolder& folder = *at->second;
    const std::string info_name = trashed.substr(info->size() + 1);
    if (!trash::is_info_name(info_name)) return std::nullopt;
    // The stored file first: it must be the one the entry kept.
    if (i < entry.trashed_items.size()) {
      const std::string stored = info_name.substr(0, info_name.size() - trash::kInfoSuffix.size());
      if (!folder.listed_as(stored, entry.trashed_items[i])) {
        struct stat st;
        if (!folder.files_dir ||
            ::fstatat(folder.files_dir.get(), stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            identity_from(st) != entry.trashed_items[i])
          return std::nullopt;
      }
    }
    // Then its info file, which only needs to be the one in the folder by
    // that name: the folder was found by this id.
    auto place = trash::read_place_at(folder.folder, folder.info_dir.get(), info_name);
    if (!place || !is_recorded_place(entry, i, place->original, place->time_deleted, normalizer))
      return std::nullopt;
    return std::move(place->original);
  }

  // The same for a path that is not is_recorded: its item is picked among
  // every item of the trash folders of its place. One thread at a time.
  std::optional<std::string> listed_place(const TrashEntry& entry, std::size_t i) {
    list_folders_for(entry);
    auto item = index_.pick(entry, i, normalizer_);
    if (!item) return std::nullopt;
    return item->original_location().native();
  }

 private:
  static constexpr std::size_t kListAfter = 512;

  struct OpenFolder {
    trash::TrashFolder folder;
    UniqueFd info_dir;
    UniqueFd files_dir;
    std::size_t lookups = 0;
    // The stored files by a hash of their names, with the inode their folder
    // entry gives (0 where two names share a hash), once listed.
    std::optional<std::unordered_map<std::uint64_t, std::uint64_t>> stored;
    std::uint64_t device = 0;

    void list_stored() {
      struct stat st;
      if (!files_dir || ::fstat(files_dir.get(), &st) != 0) return;
      const int fd = ::openat(files_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      DirPtr dir(::fdopendir(fd));
      if (!dir) {
        ::close(fd);
        return;
      }
      std::unordered_map<std::uint64_t, std::uint64_t> inodes;
      while (const dirent* e = ::readdir(dir.get())) {
        auto [it, added] = inodes.try_emplace(hash_of(e->d_name), e->d_ino);
        if (!added) it->second = 0;
      }
      device = static_cast<std::uint64_t>(st.st_dev);
      stored = std::move(inodes);
    }

    // Whether the listing says the stored file `name` is the one with this
    // identity. A folder entry's inode is the file's own on the usual file
    // systems; where it is not (or on a mount inside), the file is asked.
    bool listed_as(const std::string& name, const FileIdentity& identity) const {
      if (!stored || identity.device != device) return false;
      auto it = stored->find(hash_of(name));
      return it != stored->end() && it->second != 0 && it->second == identity.inode;
    }

    static std::uint64_t hash_of(std::string_view name) {
      return std::hash<std::string_view>{}(name);
    }
  };

  static std::optional<std::string_view> info_folder(std::string_view trashed) {
    const std::size_t slash = trashed.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return trashed.substr(0, slash);
  }

  const std::vector<Mount>& table() {
    if (!table_) table_ = mounts();
    return *table_;
  }

  // Opens the trash folder whose info folder is `info`, when it is one of
  // this user's trash folders on the volume that holds it.
  OpenFolder* folder_of(std::string_view info) {
    if (auto it = folders_.find(std::string(info)); it != folders_.end())
      return it->second ? &*it->second : nullptr;
    const fs::path folder_path = fs::path(info).parent_path();
    for (auto& folder : trash::trash_folders_holding({folder_path}, table())) {
      std::string key = (folder.path / "info").native();
      if (folders_.contains(key)) continue;
      UniqueFd info_dir(::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!info_dir) {
        folders_.emplace(std::move(key), std::nullopt);
        continue;
      }
      UniqueFd files_dir(
          ::open((folder.path / "files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folders_.emplace(std::move(key), OpenFolder{std::move(folder), std::move(info_dir),
                                                  std::move(files_dir), 0, std::nullopt, 0});
    }
    auto [it, added] = folders_.try_emplace(std::string(info));
    return it->second ? &*it->second : nullptr;
  }

  void list_folders_for(const TrashEntry& entry) {
    for (const auto& place : paths_of({entry})) {
      if (!looked_.insert(place.native()).second) continue;
      for (const auto& folder : trash::trash_folders_holding({place}, table())) {
        if (!listed_.insert(folder.path.native()).second) continue;
        auto items = trash::list_items_in(folder);
        std::ranges::move(items, std::back_inserter(items_));
      }
    }
    index_.add_new();
  }

  Normalizer normalizer_;
  std::optional<std::vector<Mount>> table_;
  std::unordered_map<std::string, std::optional<OpenFolder>> folders_;
  std::unordered_set<std::string> looked_;
  std::unordered_set<std::string> listed_;
  std::vector<TrashItem> items_;
  ItemIndex index_{items_};
};

// Runs `work(k, normalizer)` for every k in [0, count) on a few threads of
// its own, while the caller goes on (on one processor, at once). Looking up
// a trash of many items is mostly waiting on the kernel for small files,
// which the other processors do while this one reads the log on.
class Lookups {
 public:
  using Work = std::function<void(std::size_t, Normalizer&)>;

  Lookups(std::size_t count, Work work) : count_(count), work_(std::move(work)) {
    const unsigned cpus = std::thread::hardware_concurrency();
    const std::size_t helpers = std::min<std::size_t>(cpus > 1 ? cpus - 1 : 0, 3);
    for (std::size_t t = 0; t < helpers && count_ > 0; ++t) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none
      }
    }
    if (threads_.empty()) run();
  }
  ~Lookups() {
    for (auto& t : threads_) t.join();
  }
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Takes part in what is left, then waits for the helpers to finish.
  void wait() {
    run();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    trash::DeletionDateCache dates;
    Normalizer normalizer;
    for (std::size_t k; (k = next_.fetch_add(1)) < count_;) work_(k, normalizer);
  }

  std::size_t count_;
  Work work_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

Result<void> each_entry_in_trash(const EntryVisitor& each) {
  auto path = log_path();
  if (!path) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  // Held while listing, as for every load-change-save of the log. Someone
  // changing it now leaves it listed as it is, without the entries of a
  // trash still under way, and unchanged.
  auto lock = FileLock::acquire(FileLock::beside(*path));
  if (!lock && lock.error().code != kBusy) return std::unexpected(lock.error());
  const bool locked = lock.has_value();
  trash::DeletionDateCache dates;
  ItemFinder finder;
  // Positions in the log of the entries none of whose items is left, and
  // whether an entry of a trash cut short was settled.
  std::vector<std::size_t> gone;
  bool settled = false;
  std::size_t position = 0;

  // Entries are looked up a batch at a time: the recorded items of one
  // batch on other threads while this one reads the next, then the rest of
  // its paths here, and each entry is handed on in the log's order.
  struct Looked {
    TrashEntry entry;
    std::size_t position = 0;
    std::vector<std::optional<std::string>> places;
  };
  constexpr std::size_t kBatch = 4096;
  std::vector<Looked> batch, in_flight, done;
  std::optional<Lookups> lookups;
  std::vector<std::string> places;
  // Hands on a looked-up batch. The other paths' items are found here: the
  // lookups of the next batch only read the folders opened before they began.
  auto hand_on = [&](std::vector<Looked>& looked_up) {
    for (auto& looked : looked_up) {
      TrashEntry& entry = looked.entry;
      places.clear();
      bool any = false;
      for (std::size_t i = 0; i < entry.original_paths.size(); ++i) {
        std::optional<std::string>& place = looked.places[i];
        if (i < pair_count(entry) && !ItemFinder::is_recorded(entry, i))
          place = finder.listed_place(entry, i);
        any = any || place.has_value();
        places.push_back(place ? std::move(*place) : entry.original_paths[i]);
      }
      if (any)
        each(entry, places);
      else
        gone.push_back(looked.position);
    }
    looked_up.clear();
  };
  // Waits for the batch in flight, sends the next one off (no lookup runs
  // while its folders are opened), and hands on the one that came back.
  auto send = [&] {
    if (lookups) lookups->wait();
    lookups.reset();
    std::swap(in_flight, done);
    std::swap(batch, in_flight);
    for (auto& looked : in_flight) {
      looked.places.resize(looked.entry.original_paths.size());
      for (std::size_t i = 0; i < pair_count(looked.entry); ++i)
        if (ItemFinder::is_recorded(looked.entry, i)) finder.prepare(looked.entry, i);
    }
    if (!in_flight.empty())
      lookups.emplace(in_flight.size(), [&](std::size_t k, Normalizer& normalizer) {
        Looked& looked = in_flight[k];
        for (std::size_t i = 0; i < pair_count(looked.entry); ++i)
          if (ItemFinder::is_recorded(looked.entry, i))
            looked.places[i] = finder.recorded_place(looked.entry, i, normalizer);
      });
    hand_on(done);
  };
  LogReader reader([&](TrashEntry&& entry) {
    const std::size_t at = position++;
    if (entry.pending) {
      // Under the lock, a pending entry is one whose trash was cut short.
      if (!locked) return;
      std::vector<TrashEntry> one;
      one.push_back(std::move(entry));
      reconcile_pending(one);
      settled = true;
      if (one.empty()) return;
      entry = std::move(one.front());
    }
    batch.push_back({std::move(entry), at, {}});
    if (batch.size() == kBatch) send();
  });
  auto fed = feed_log(*path, reader);
  if (!fed) return std::unexpected(fed.error());
  if (*fed) {
    if (auto read = reader.finish(); !read)
      return std::unexpected(unreadable_log(read.error().message));
  }
  send();  // the last batch goes off
  send();  // and comes back
  // Entries whose items were emptied or restored elsewhere are dropped, so
  // that the log does not only grow; settled entries are written as such.
  // Nothing changed the log meanwhile: the lock is still held.
  if (locked && (settled || !gone.empty())) {
    if (auto entries = load_log(*path)) {
      std::vector<TrashEntry> kept;
      kept.reserve(entries->size());
      std::size_t next_gone = 0;
      for (std::size_t i = 0; i < entries->size(); ++i) {
        if (next_gone < gone.size() && gone[next_gone] == i) {
          ++next_gone;
          continue;
        }
        kept.push_back(std::move((*entries)[i]));
      }
      reconcile_pending(kept);
      (void)save_log(kept);
    }
  }
  return {};
}

Result<std::vector<TrashEntry>> trash_entries_in_trash(
    std::vector<std::vector<std::string>>* places) {
  std::vector<TrashEntry> entries;
  std::vector<std::vector<std::string>> found;
  auto listed = each_entry_in_trash([&](TrashEntry& entry, std::vector<std::string>& paths) {
    entries.push_back(std::move(entry));
    if (places) found.push_back(paths);
  });
  if (!listed) return std::unexpected(listed.error());
  if (places) *places = std::move(found);
  return entries;
}

namespace {

using Step = Result<void> (*)(const TrashEntry&, std::size_t, const std::optional<TrashItem>&);

// Runs `step` on each of the entry's paths in order, with its item when that
// is still there. An entry none of whose items is left is not found, and
// nothing is touched. True when the entry is settled and leaves the log.
Result<void> settle_one(const TrashEntry& entry, Step step) {
  std::vector<std::optional<TrashItem>> items;
  for (std::size_t i = 0; i < pair_count(entry); ++i) items.push_back(find_trash_item(entry, i));
  if (std::ranges::none_of(items, [](const auto& item) { return item.has_value(); }))
    return std::unexpected(Error{kNotFound, "Trash entry not found"});
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto done = step(entry, i, items[i]); !done) return done;
  return {};
}

// The place of the link that follows path number `index` in the entry and
// leads to it (a link trashed with its data), if there is one.
std::optional<std::string> link_after(const TrashEntry& entry, std::size_t index) {
  if (index + 1 >= pair_count(entry)) return std::nullopt;
  auto link = find_trash_item(entry, index + 1);
  if (!link) return std::nullopt;
  std::error_code ec;
  fs::path to = fs::read_symlink(stored_file_of(*link), ec);
  if (ec) return std::nullopt;
  if (to.is_relative()) to = link->original_parent / to;
  if (path_key(to.lexically_normal()) != path_key(entry.original_paths[index])) return std::nullopt;
  return entry.original_paths[index + 1];
}

// Whether path number `index` is back in its place already: an earlier
// restore of the entry that stopped half way put it there. A rename keeps
// the identity, so the recorded one tells it from anything else there.
bool already_back(const TrashEntry& entry, std::size_t index) {
  if (index >= entry.trashed_items.size() || entry.trashed_items[index].unknown()) return false;
  auto status = stat_path(entry.original_paths[index], false);
  return status && identity_from(*status) == entry.trashed_items[index];
}

Result<void> restore_step(const TrashEntry& entry, std::size_t index,
                          const std::optional<TrashItem>& item) {
  const std::string& original = entry.original_paths[index];
  if (!item && already_back(entry, index)) return {};
  if (path_exists(original))
    return std::unexpected(
        Error{EEXIST, "Something already exists at " + original + ". Move it away and try again."});
  if (!item) return {};
  // Data goes back only when its link can follow: with the link's place
  // taken, it would be back where nothing leads to it.
  if (auto link = link_after(entry, index); link && stat_path(*link, false))
    return std::unexpected(
        Error{EEXIST, "Something already exists at " + *link + ". Move it away and try again."});
  if (item->original_parent.is_absolute()) {
    if (auto link = replaced_by_link(item->original_parent))
      return std::unexpected(Error{kRefused, "Cannot restore " + original + ": " +
                                                 path_text(link->native()) +
                                                 " is now a link, so the item would land "
                                                 "somewhere else"});
  }
  if (auto done = trash::restore_item(*item); !done)
    return std::unexpected(done.error().prefixed("Cannot restore " + original + ": "));
  return {};
}

Result<void> delete_step(const TrashEntry&, std::size_t, const std::optional<TrashItem>& item) {
  if (!item) return {};
  return trash::purge_item(*item);
}

// Settles each entry in one load-change-save of the log. Entries that are
// done, and entries whose items are all gone, leave the log.
BulkOutcome settle_entries(const std::vector<std::string>& ids, Step step) {
  BulkOutcome outcome;
  auto log = TrashLog::open();
  if (!log) {
    for (const auto& id : ids)
      outcome.failed.push_back({id, log.error().message, log.error().code});
    return outcome;
  }
  std::set<std::string> leaving;
  for (const auto& id : ids) {
    const TrashEntry* entry = log->find(id);
    if (!entry || leaving.contains(id)) {
      outcome.failed.push_back({id, "Trash entry not found", kNotFound});
      continue;
    }
    auto done = settle_one(*entry, step);
    if (done) {
      outcome.done.push_back(id);
      leaving.insert(id);
    } else {
      if (done.error().message == "Trash entry not found") leaving.insert(id);
      outcome.failed.push_back({id, done.error().message, done.error().code});
    }
  }
  if (leaving.empty()) return outcome;
  std::erase_if(log->entries(), [&](const TrashEntry& e) { return leaving.contains(e.id); });
  if (auto saved = log->save(); !saved) {
    // The items were dealt with; only the log still names them.
    for (auto& id : outcome.done)
      outcome.failed.push_back({id, saved.error().message, saved.error().code});
    outcome.done.clear();
  }
  return outcome;
}

Result<void> single(BulkOutcome outcome) {
  if (!outcome.failed.empty()) {
    BulkFailure& first = outcome.failed.front();
    return std::unexpected(Error{first.code, std::move(first.error)});
  }
  return {};
}

}  // namespace

BulkOutcome restore_trash_entries(const std::vector<std::string>& ids) {
  return settle_entries(ids, restore_step);
}

BulkOutcome delete_trash_entries(const std::vector<std::string>& ids) {
  return settle_entries(ids, delete_step);
}

Result<void> restore_trash_entry(const std::string& id) {
  return single(restore_trash_entries({id}));
}

Result<void> delete_trash_entry(const std::string& id) {
  return single(delete_trash_entries({id}));
}

}  // namespace corvane
