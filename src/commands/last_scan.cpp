#include "commands/last_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "commands/registry.hpp"
#include "core/app_files.hpp"
#include "core/json_log.hpp"
#include "core/model_columns.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeptScanName = "last_scan.json";

template <class E>
std::optional<FileIdentity> identity(const std::expected<struct stat, E>& status) {
  if (!status) return std::nullopt;
  return FileIdentity(*status).file_only();
}

// What a path is now: its identity, that of what it leads to when it is a
// link, and its modification time unless it is a folder.
struct PathNow {
  std::optional<FileIdentity> own, target;
  std::int64_t modified_ns = 0;
  bool operator==(const PathNow&) const = default;
};

PathNow path_now(const std::string& path, std::optional<FileIdentity>* whole = nullptr) {
  auto status = stat_path(path, false);
  PathNow now{identity(status), std::nullopt, 0};
  if (!status) return now;
  if (S_ISLNK(status->st_mode)) now.target = identity(stat_path(path, true));
  if (!S_ISDIR(status->st_mode)) now.modified_ns = corvane::modified_ns(*status);
  if (whole && S_ISREG(status->st_mode)) *whole = FileIdentity(*status);
  return now;
}

// How long before a scan began a file must have last changed to be taken as
// the file the scan saw: file systems keep times from a coarser clock, some
// from another machine's.
constexpr std::int64_t kUnchangedMarginNs = 1'000'000'000;

KnownModel known_model(ModelEntry entry, std::int64_t began_ns) {
  KnownModel known{std::move(entry), {}, {}, {}};
  for (const auto& path : known.entry.all_paths) {
    std::optional<FileIdentity> whole;
    const PathNow now = path_now(path, &whole);
    known.identities.push_back(now.own);
    known.target_identities.push_back(now.target);
    known.modified_ns.push_back(now.modified_ns);
    // A regular file counts as unchanged only when it last changed before
    // the scan began.
    if (whole && (began_ns == 0 || whole->changed_ns >= began_ns - kUnchangedMarginNs))
      whole.reset();
    known.unchanged_since.push_back(whole);
  }
  return known;
}

std::optional<fs::path> kept_scan_path() {
  if (auto folder = app_data_folder()) return *folder / kKeptScanName;
  return std::nullopt;
}

// Identities as [device, inode], or with `whole` as [device, inode, size,
// mtime ns, ctime ns]; null where there is none.
ojson identities_json(const std::vector<std::optional<FileIdentity>>& identities,
                      bool whole = false) {
  ojson list = ojson::array();
  for (const auto& id : identities) {
    if (!id)
      list.push_back(nullptr);
    else if (whole)
      list.push_back(
          ojson::array({id->device, id->inode, id->size, id->modified_ns, id->changed_ns}));
    else
      list.push_back(ojson::array({id->device, id->inode}));
  }
  return list;
}

// The reverse of identities_json: `count` entries of its form, or nothing.
std::optional<std::vector<std::optional<FileIdentity>>> identities_from(const ojson& list,
                                                                        std::size_t count,
                                                                        bool whole = false) {
  if (!list.is_array() || list.size() != count) return std::nullopt;
  const std::size_t fields = whole ? 5 : 2;
  std::vector<std::optional<FileIdentity>> out;
  for (const auto& item : list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_array() || item.size() != fields) return std::nullopt;
    // Device, inode and size are unsigned; the times may be before 1970.
    for (std::size_t i = 0; i < fields; ++i)
      if (i < 3 ? !item[i].is_number_unsigned() : !item[i].is_number_integer()) return std::nullopt;
    FileIdentity id{item[0].get<std::uint64_t>(), item[1].get<std::uint64_t>()};
    if (whole) {
      id.size = item[2].get<std::uint64_t>();
      id.modified_ns = item[3].get<std::int64_t>();
      id.changed_ns = item[4].get<std::int64_t>();
    }
    out.push_back(id);
  }
  return out;
}

std::optional<ModelSource> source_named(const std::string& name) {
  return store_by_id(name);
}

// Paths go as their exact bytes, percent-escaped: the text form of a path
// that is not UTF-8 could name another file.
ojson to_kept_json(const KnownModel& known) {
  const ModelEntry& e = known.entry;
  ojson paths = ojson::array();
  for (const auto& p : e.all_paths) paths.push_back(percent_encode(p));
  return {{"id", e.id},
          {"name", e.name},
          {"source", to_string(e.source)},
          {"sizeBytes", e.size_bytes},
          {"reclaimableBytes", e.reclaimable_bytes},
          {"primaryPath", percent_encode(e.primary_path)},
          {"allPaths", std::move(paths)},
          {"identities", identities_json(known.identities)},
          {"targetIdentities", identities_json(known.target_identities)},
          {"modifiedNs", known.modified_ns},
          {"unchangedSince", identities_json(known.unchanged_since, true)}};
}

std::optional<KnownModel> from_kept_json(const ojson& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const auto id = text("id"), name = text("name"), source = text("source");
  const auto primary = text("primaryPath");
  const auto size = number("sizeBytes"), reclaimable = number("reclaimableBytes");
  if (!id || !name || !source || !primary || !size || !reclaimable) return std::nullopt;
  const auto kind = source_named(*source);
  const auto primary_bytes = percent_decode(*primary);
  auto paths = j.find("allPaths");
  if (!kind || !primary_bytes || paths == j.end() || !paths->is_array()) return std::nullopt;
  KnownModel known;
  known.entry.id = *id;
  known.entry.name = *name;
  known.entry.source = *kind;
  known.entry.size_bytes = *size;
  known.entry.reclaimable_bytes = *reclaimable;
  known.entry.primary_path = *primary_bytes;
  for (const auto& p : *paths) {
    auto bytes = p.is_string() ? percent_decode(p.get<std::string>()) : std::nullopt;
    if (!bytes) return std::nullopt;
    known.entry.all_paths.push_back(std::move(*bytes));
  }
  const std::size_t count = known.entry.all_paths.size();
  auto own = j.find("identities"), targets = j.find("targetIdentities");
  if (own == j.end() || targets == j.end()) return std::nullopt;
  auto own_list = identities_from(*own, count), target_list = identities_from(*targets, count);
  if (!own_list || !target_list) return std::nullopt;
  known.identities = std::move(*own_list);
  known.target_identities = std::move(*target_list);
  auto modified = j.find("modifiedNs");
  if (modified == j.end() || !modified->is_array() || modified->size() != count)
    return std::nullopt;
  for (const auto& t : *modified) {
    if (!t.is_number_integer()) return std::nullopt;
    known.modified_ns.push_back(t.get<std::int64_t>());
  }
  // Kept by later versions only: a record without it is scanned again.
  known.unchanged_since.assign(count, std::nullopt);
  if (auto whole = j.find("unchangedSince"); whole != j.end()) {
    auto list = identities_from(*whole, count, true);
    if (!list) return std::nullopt;
    known.unchanged_since = std::move(*list);
  }
  return known;
}

// Whether a record of now holds the same paths as the one seen, in any order.
bool same_paths(const ModelEntry& now, const ModelEntry& seen) {
  if (now.all_paths.size() != seen.all_paths.size()) return false;
  std::vector<const std::string*> a, b;
  for (const auto& p : now.all_paths) a.push_back(&p);
  for (const auto& p : seen.all_paths) b.push_back(&p);
  auto by_text = [](const std::string* x, const std::string* y) { return *x < *y; };
  std::ranges::sort(a, by_text);
  std::ranges::sort(b, by_text);
  return std::ranges::equal(a, b,
                            [](const std::string* x, const std::string* y) { return *x == *y; });
}

// Whether each path of the seen record is still what it was then. Only the
// records acted on are looked at: a status or two per path.
bool same_files(const KnownModel& seen) {
  for (std::size_t i = 0; i < seen.entry.all_paths.size(); ++i) {
    const PathNow then{seen.identities[i], seen.target_identities[i], seen.modified_ns[i]};
    if (path_now(seen.entry.all_paths[i]) != then) return false;
  }
  return true;
}

}  // namespace

std::vector<KnownModel> known_models(const ScanResult& scan, std::int64_t began_ns) {
  std::vector<KnownModel> models;
  models.reserve(scan.models.size());
  for (const auto& entry : scan.models) models.push_back(known_model(entry, began_ns));
  return models;
}

std::vector<KnownModel> known_models(ScanResult&& scan, std::int64_t began_ns) {
  std::vector<KnownModel> models;
  models.reserve(scan.models.size());
  for (auto& entry : scan.models) models.push_back(known_model(std::move(entry), began_ns));
  scan.models.clear();
  return models;
}

std::optional<std::vector<ModelEntry>> unchanged_records(const std::vector<KnownModel>& seen,
                                                         const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, const KnownModel*> by_id;
  for (const auto& known : seen) by_id.try_emplace(known.entry.id, &known);
  std::vector<ModelEntry> found;
  found.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    const KnownModel& known = *it->second;
    if (known.entry.all_paths.empty() ||
        known.unchanged_since.size() != known.entry.all_paths.size())
      return std::nullopt;
    for (std::size_t i = 0; i < known.entry.all_paths.size(); ++i) {
      const auto& then = known.unchanged_since[i];
      if (!then) return std::nullopt;
      auto status = stat_path(known.entry.all_paths[i], false);
      if (!status || FileIdentity(*status) != *then) return std::nullopt;
    }
    found.push_back(known.entry);
  }
  return found;
}

std::string changed_since_list_text(const std::string& name) {
  return name + " changed since the list was made; scan again";
}

Result<std::vector<ModelEntry>> match_seen(const std::vector<KnownModel>& seen,
                                           const std::vector<std::string>& ids,
                                           const std::vector<ModelEntry>& now) {
  std::unordered_map<std::string_view, const KnownModel*> by_id;
  for (const auto& known : seen) by_id.try_emplace(known.entry.id, &known);
  std::unordered_multimap<std::string_view, const ModelEntry*> by_path;
  for (const auto& m : now) by_path.emplace(m.primary_path, &m);

  std::vector<ModelEntry> found;
  found.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end())
      return std::unexpected(Error{kNotFound, "Model was not found in the latest scan: " + id});
    const KnownModel& known = *it->second;
    // The record of now that is the seen one, preferring one that kept its id.
    const ModelEntry* match = nullptr;
    auto [first, last] = by_path.equal_range(known.entry.primary_path);
    for (auto at = first; at != last; ++at) {
      const ModelEntry& m = *at->second;
      if (m.source != known.entry.source || m.size_bytes != known.entry.size_bytes ||
          !same_paths(m, known.entry))
        continue;
      if (!match || m.id == id) match = &m;
    }
    if (!match || !same_files(known))
      return std::unexpected(Error{kRefused, changed_since_list_text(known.entry.name)});
    found.push_back(*match);
  }
  return found;
}

std::optional<std::vector<KnownModel>> load_kept_scan() {
  auto path = kept_scan_path();
  if (!path) return std::nullopt;
  auto text = read_small_file(AT_FDCWD, *path, {.max_bytes = kLogFileLimit});
  if (!text) return std::nullopt;
  auto value = ojson::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto models = value.find("models");
  if (models == value.end() || !models->is_array()) return std::nullopt;
  std::vector<KnownModel> records;
  records.reserve(models->size());
  for (const auto& m : *models) {
    auto known = from_kept_json(m);
    if (!known) return std::nullopt;
    records.push_back(std::move(*known));
  }
  return records;
}

namespace {

// The records as a JSON array added to `out` one at a time: at 100,000
// records an array of JSON values, and the copies made by joining texts,
// held several times the file's size at once.
void append_kept_records(std::string& out, const std::vector<KnownModel>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append_compact(out, to_kept_json(records[i]));
  }
  out += ']';
}

}  // namespace

Result<void> save_kept_scan(const std::vector<KnownModel>& records) {
  auto path = kept_scan_path();
  if (!path) return std::unexpected(Error{kNotFound, "Cannot find home folder"});
  Result<void> saved = create_folders(path->parent_path());
  if (saved) {
    std::string text = "{\"models\":";
    append_kept_records(text, records);
    text += '}';
    saved = write_file_atomic(*path, text);
  }
  if (!saved) ::unlink(path->c_str());
  return saved;
}

namespace {

std::optional<fs::path> scan_answer_path() {
  if (auto folder = app_data_folder()) return *folder / kScanAnswerName;
  return std::nullopt;
}

// Whether two lists hold the same records, path for path and identity for
// identity.
bool same_list(const std::vector<KnownModel>& a, const std::vector<KnownModel>& b) {
  return std::ranges::equal(a, b, [](const KnownModel& x, const KnownModel& y) {
    return x.entry.id == y.entry.id && x.entry.source == y.entry.source &&
           x.entry.size_bytes == y.entry.size_bytes && x.entry.all_paths == y.entry.all_paths &&
           x.identities == y.identities && x.target_identities == y.target_identities &&
           x.modified_ns == y.modified_ns && x.unchanged_since == y.unchanged_since;
  });
}

}  // namespace

Result<void> save_scan_answer(const ojson& answer, std::int64_t scanned_at,
                              const std::vector<KnownModel>& records) {
  auto path = scan_answer_path();
  if (!path) return std::unexpected(Error{kNotFound, "Cannot find home folder"});
  Result<void> saved = create_folders(path->parent_path());
  if (!saved) return saved;
  // {"scannedAt":..,"answer":..,"records":[..]} written into one buffer.
  std::string text = "{\"scannedAt\":" + std::to_string(scanned_at) + ",\"answer\":";
  append_compact(text, answer);
  text += ",\"records\":";
  append_kept_records(text, records);
  text += '}';
  return write_file_atomic(*path, text);
}

std::optional<KeptAnswer> load_scan_answer() {
  auto path = scan_answer_path();
  if (!path) return std::nullopt;
  auto text = read_small_file(AT_FDCWD, *path, {.max_bytes = json_log_read_limit()});
  if (!text) return std::nullopt;
  auto value = ojson::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto at = value.find("scannedAt"), answer = value.find("answer"), list = value.find("records");
  if (at == value.end() || !at->is_number_integer() || answer == value.end() ||
      !answer->is_object() || list == value.end() || !list->is_array())
    return std::nullopt;
  // The records' ids: of the list, or of its columns.
  const ojson* ids = nullptr;
  bool listed = false;
  if (auto models = answer->find("models"); models != answer->end() && models->is_array()) {
    ids = &*models;
    listed = true;
  } else if (auto columns = answer->find("modelColumns");
             columns != answer->end() && columns_length(*columns)) {
    ids = &(*columns)["id"];
  }
  if (!ids || ids->size() != list->size()) return std::nullopt;
  KeptAnswer kept{*answer, at->get<std::int64_t>(), {}};
  kept.records.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto known = from_kept_json((*list)[i]);
    // Each row the page shows is the record kept beside it, or the ids it
    // acts on would name other files.
    const ojson& row = (*ids)[i];
    // A row of the list is a record with its id; a row of the columns is the id.
    const ojson* row_id = listed ? nullptr : &row;
    if (listed && row.is_object()) {
      auto it = row.find("id");
      row_id = it == row.end() ? nullptr : &*it;
    }
    if (!known || !row_id || !row_id->is_string() || *row_id != known->entry.id)
      return std::nullopt;
    kept.records.push_back(std::move(*known));
  }
  return kept;
}

void LastScan::store(std::vector<KnownModel> records) {
  keep(std::move(records), true);
}

bool LastScan::adopt(std::vector<KnownModel> records) {
  auto current = this->records();
  std::lock_guard lock(mutex_);
  if (models_ != current) return false;  // a scan was kept meanwhile
  if (current) return same_list(*current, records);
  models_ = std::make_shared<const std::vector<KnownModel>>(std::move(records));
  return true;
}

void LastScan::keep(std::vector<KnownModel> records, bool in_data_folder) {
  auto models = std::make_shared<const std::vector<KnownModel>>(std::move(records));
  // Written before it counts here: a list the data folder does not hold is
  // never the one a later run checks against.
  if (in_data_folder && keeping_ == ScanKeeping::InDataFolder) (void)save_kept_scan(*models);
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
  loaded_ = true;
}

void LastScan::store(const ScanResult& scan, std::int64_t began_ns) {
  keep(known_models(scan, began_ns), true);
}

std::shared_ptr<const std::vector<KnownModel>> LastScan::records() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ && keeping_ == ScanKeeping::InDataFolder) {
    if (auto kept = load_kept_scan())
      models_ = std::make_shared<const std::vector<KnownModel>>(std::move(*kept));
  }
  loaded_ = true;
  return models_;
}

std::optional<KnownModel> LastScan::lookup(const std::string& id) const {
  auto models = records();
  if (!models) return std::nullopt;
  for (const auto& known : *models)
    if (known.entry.id == id) return known;
  return std::nullopt;
}

std::optional<KnownModel> LastScan::find(const std::string& id, const WorkToken* work) {
  if (!records()) {
    const std::int64_t began = real_time_ns();
    ScanResult scan = run_scan(true, work);
    if (stopped(work)) return std::nullopt;
    keep(known_models(scan, began), false);
  }
  return lookup(id);
}

Result<std::vector<ModelEntry>> LastScan::resolve(const std::vector<std::string>& ids,
                                                  const ScanResult& now) {
  auto seen = records();
  if (!seen) {
    store(now);
    seen = records();
  }
  return match_seen(*seen, ids, now.models);
}

Result<std::vector<ModelEntry>> resolve_seen_models(const std::vector<std::string>& ids,
                                                    bool include_loose,
                                                    const CommandContext& context) {
  if (!context.last_scan || ids.empty()) return resolve_models(ids, include_loose, context.work);
  // Stopped before it began, an action touches nothing, scan or no scan.
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  auto seen = context.last_scan->records();
  if (seen) {
    if (auto same = unchanged_records(*seen, ids)) return std::move(*same);
  }
  // The stores of the records asked for; nothing when one is a loose file
  // (its walk is that of the whole home) or is not in the list at all.
  std::optional<std::vector<ModelSource>> stores;
  if (seen) {
    stores.emplace();
    std::unordered_map<std::string_view, ModelSource> source_of;
    for (const auto& known : *seen) source_of.try_emplace(known.entry.id, known.entry.source);
    for (const auto& id : ids) {
      auto it = source_of.find(id);
      if (it == source_of.end() || it->second == ModelSource::Loose) {
        stores.reset();
        break;
      }
      stores->push_back(it->second);
    }
  }
  ScanResult now =
      stores ? run_store_scan(*stores, context.work) : run_scan(include_loose, context.work);
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  return context.last_scan->resolve(ids, now);
}

}  // namespace corvane
