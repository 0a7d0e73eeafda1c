#include "reclaim/trash_log.hpp"

// The restore log itself: its text, its piecewise reader and its file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <unordered_map>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/link_on_way.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/trash_log_parts.hpp"

namespace corvane {

using namespace trash_log_parts;

namespace {

using simdjson::dom::element;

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
  if (element disk; !object[kDiskField].get(disk)) {
    std::uint64_t bytes = 0;
    if (!read_u64(disk, bytes)) return std::nullopt;
    entry.disk_bytes = bytes;
  }
  if (element pending; !object[kPendingField].get(pending)) {
    if (pending.get_bool().get(entry.pending)) return std::nullopt;
  }
  // Identities line up with the trashed paths, or there are none at all.
  if (!entry.trashed_items.empty() && entry.trashed_items.size() != entry.trashed_paths.size())
    return std::nullopt;
  return entry;
}

}  // namespace

namespace trash_log_parts {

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

}  // namespace trash_log_parts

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
    if (e.disk_bytes) {
      out += ",\n";
      append_key(out, 4, kDiskField);
      out += std::to_string(*e.disk_bytes);
    }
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

}  // namespace

namespace trash_log_parts {

bool LogReader::feed(std::string_view piece) {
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

Result<std::vector<TrashEntry>> LogReader::finish() {
  if (!error_ && state_ != State::Done) error_ = kNotJson;
  if (error_) return std::unexpected(*error_);
  return std::move(entries_);
}

void LogReader::finish_entry() {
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

}  // namespace trash_log_parts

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
  return kTrashLogFile.unreadable(reason);
}

fs::path normalize_path(const fs::path& path) {
  auto [name, parent] = Normalizer::split(path);
  if (name.empty()) return path;
  auto real = canonical_path(parent);
  return (real ? *real : parent) / name;
}

namespace trash_log_parts {

// The log's entries; none when there is no log yet.
Result<std::vector<TrashEntry>> load_log() {
  LogReader reader;
  auto fed = feed_log(reader);
  if (!fed) return std::unexpected(fed.error());
  if (!*fed) return std::vector<TrashEntry>{};
  auto entries = reader.finish();
  if (!entries) return std::unexpected(unreadable_log(entries.error().message));
  return entries;
}

}  // namespace trash_log_parts

namespace {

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

}  // namespace

namespace trash_log_parts {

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

Result<void> save_log(const std::vector<TrashEntry>& entries) {
  auto written = kTrashLogFile.write(trash_log_text(entries));
  if (written) trash::step_reached();
  return written;
}

}  // namespace trash_log_parts

Result<TrashLog> TrashLog::open() {
  auto lock = kTrashLogFile.lock();
  if (!lock) return std::unexpected(lock.error());
  auto entries = load_log();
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
  return load_log();
}

const TrashEntry* TrashLog::find(const std::string& id) const {
  for (const auto& e : entries_)
    if (e.id == id && !e.pending) return &e;
  return nullptr;
}

Result<void> TrashLog::save() {
  return save_log(entries_);
}

Result<std::string> set_aside_trash_log() {
  return kTrashLogFile.set_aside([] { return load_log().has_value(); });
}

}  // namespace corvane
