/*
 * Builds model records, settles the data several of them reach, sums them and turns them into
 * ordered JSON. new_model_entry starts a record with all of its size reclaimable.
 * settle_shared_files then walks the records in order and takes out of reclaimable_bytes and
 * disk_bytes what an earlier record, or a name outside all records, keeps; it also adds notes to
 * descriptions. summarize adds up the settled figures per store. The dump functions share one
 * setting: invalid UTF-8 becomes U+FFFD instead of an exception.
 */
#include "core/model.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/file_identity.hpp"
#include "core/text.hpp"

namespace corvane {

const char* to_string(ModelSource source) {
  // Every row's id is a literal, so its text ends where the view does.
  return store(source).id.data();
}

const char* to_string(DeleteRisk risk) {
  switch (risk) {
    case DeleteRisk::Safe: return "Safe";
    case DeleteRisk::Risky: return "Risky";
    case DeleteRisk::Unknown: return "Unknown";
  }
  // Reached only by a value outside the three named ones.
  return "Unknown";
}

ModelEntry new_model_entry(std::string id, std::string name, ModelSource source, std::uint64_t size,
                           std::string path, std::int64_t modified,
                           std::optional<std::string> quantization,
                           std::optional<std::string> description) {
  ModelEntry entry;
  entry.id = std::move(id);
  entry.name = std::move(name);
  entry.source = source;
  entry.size_bytes = size;
  entry.reclaimable_bytes = size;
  // The path is copied into all_paths before it is moved into primary_path; the other order would
  // leave all_paths holding a moved-from string.
  entry.all_paths = {path};
  entry.primary_path = std::move(path);
  entry.last_modified = modified;
  entry.delete_risk = DeleteRisk::Safe;
  entry.quantization = std::move(quantization);
  entry.description = std::move(description);
  entry.is_large = is_large_size(size);
  return entry;
}

// Fields in SharedFile order: the bytes counted, the allocated bytes, hard_linked when the file
// has more than one name, its link count, and one name held.
SharedFile shared_file(const struct ::stat& status, std::uint64_t bytes) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          bytes,
          allocated_bytes(status),
          status.st_nlink > 1,
          static_cast<std::uint64_t>(status.st_nlink),
          1};
}

namespace {

std::string shared_files_text(std::uint64_t files, const std::string& first_owner,
                              std::size_t other_owners, bool by_hard_link) {
  // Example: (3, "tiny-model", 1, true) gives "Shares 3 files with tiny-model and 1 other record
  // by hard link — shared data is kept".
  std::string text = "Shares " + std::to_string(files) + (files == 1 ? " file" : " files") +
                     " with " + first_owner;
  if (other_owners > 0)
    text += " and " + std::to_string(other_owners) +
            (other_owners == 1 ? " other record" : " other records");
  if (by_hard_link) text += " by hard link";
  return text + " \u2014 shared data is kept";
}

}  // namespace

std::string outside_names_text(std::uint64_t files) {
  return files == 1
             ? "1 file also has a name outside the scanned folders \u2014 its data stays on disk"
             : std::to_string(files) +
                   " files also have names outside the scanned folders \u2014 their data "
                   "stays on disk";
}

void settle_shared_files(std::vector<ModelEntry>& models) {
  // How many names of each file the records hold between them: a file with
  // a name none of them holds keeps its data when they are all deleted.
  std::unordered_map<InodeKey, std::uint64_t, InodeKeyHash> names_held;
  // Summed over every record's notes, and only for files with more than one name.
  for (const ModelEntry& m : models)
    for (const SharedFile& f : m.shared_files)
      if (f.links > 1) names_held[{f.device, f.inode}] += f.names;
  std::unordered_map<InodeKey, std::size_t, InodeKeyHash> owner;
  for (std::size_t i = 0; i < models.size(); ++i) {
    ModelEntry& m = models[i];
    std::uint64_t shared = 0, outside = 0;
    bool by_hard_link = true;
    std::vector<std::size_t> owners;  // in the order first met
    for (const SharedFile& f : m.shared_files) {
      // The first record to list an inode owns it; try_emplace keeps the earlier owner.
      auto [it, inserted] = owner.try_emplace({f.device, f.inode}, i);
      // A file the record counts nothing of (a blob other records keep) frees
      // nothing either way: its other names are no news.
      const bool counted = f.bytes > 0 || f.disk_bytes > 0;
      // Example: a file with 3 names, of which the records hold 2, keeps its data after all of
      // them are deleted, so its owner frees none of it; later records lose it through the shared
      // branch below instead.
      if (inserted && counted && f.links > 1 && names_held[{f.device, f.inode}] < f.links) {
        ++outside;
        // std::min keeps the unsigned counts from wrapping below zero.
        m.reclaimable_bytes -= std::min(f.bytes, m.reclaimable_bytes);
        m.disk_bytes -= std::min(f.disk_bytes, m.disk_bytes);
      }
      // Nothing more happens for the owner, whether it meets the file first or again.
      if (inserted || it->second == i) continue;
      ++shared;
      m.reclaimable_bytes -= std::min(f.bytes, m.reclaimable_bytes);
      m.disk_bytes -= std::min(f.disk_bytes, m.disk_bytes);
      // The same name reported twice shares its data without a second link.
      by_hard_link = by_hard_link && f.hard_linked;
      // Each owner is kept once, in the order met; the first is named and the rest are only
      // counted.
      if (std::ranges::find(owners, it->second) == owners.end()) owners.push_back(it->second);
    }
    if (outside > 0) {
      const std::string text = outside_names_text(outside);
      m.description = m.description ? *m.description + "; " + text : text;
    }
    if (shared == 0) continue;
    std::string text =
        shared_files_text(shared, models[owners.front()].name, owners.size() - 1, by_hard_link);
    m.description = m.description ? *m.description + "; " + text : text;
  }
}

ScanSummary summarize(const std::vector<ModelEntry>& models) {
  ScanSummary s;
  for (const auto& m : models) {
    const auto bytes = m.reclaimable_bytes;
    // Uses reclaimable_bytes, so the sum tells what all deletions free only after
    // settle_shared_files has run.
    s.bytes(m.source) += bytes;
    s.total_bytes += bytes;
    s.total_disk_bytes += m.disk_bytes;
  }
  return s;
}

namespace {
ojson optional_text(const std::optional<std::string>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}
}  // namespace

ojson to_json(const UsedBy& u) {
  ojson user = {{"kind", u.kind}, {"path", path_text(u.path)}, {"name", path_text(u.name)}};
  // A hard link is listed but breaks nothing when the record goes; the page
  // leaves it out of the links a trash breaks.
  if (!u.breaks) user["breaks"] = false;
  return user;
}

ojson to_json(const ModelEntry& e) {
  ojson j = ojson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["source"] = to_string(e.source);
  j["sizeBytes"] = e.size_bytes;
  j["reclaimableBytes"] = e.reclaimable_bytes;
  j["primaryPath"] = path_text(e.primary_path);
  ojson paths = ojson::array();
  for (const auto& p : e.all_paths) paths.push_back(path_text(p));
  j["allPaths"] = std::move(paths);
  j["lastModified"] = e.last_modified;
  j["deleteRisk"] = to_string(e.delete_risk);
  j["quantization"] = optional_text(e.quantization);
  j["description"] = optional_text(e.description);
  j["isLarge"] = e.is_large;
  j["partialHash"] = optional_text(e.partial_hash);
  j["diskBytes"] = e.disk_bytes;
  j["lastUsed"] = e.last_used ? ojson(*e.last_used) : ojson(nullptr);
  ojson users = ojson::array();
  for (const auto& u : e.used_by) users.push_back(to_json(u));
  j["usedBy"] = std::move(users);
  return j;
}

ojson to_json(const ScanSummary& s) {
  ojson j = ojson::object();
  // Store keys go in two runs around the totals, so with ordered keys the totals sit after the
  // first kStoresBeforeTotals stores.
  auto add_stores = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      j[std::string(kStores[i].summary_key)] = s.store_bytes[i];
  };
  add_stores(0, kStoresBeforeTotals);
  j["totalBytes"] = s.total_bytes;
  j["totalDiskBytes"] = s.total_disk_bytes;
  add_stores(kStoresBeforeTotals, kStoreCount);
  return j;
}

ojson to_json(const ScanResult& r) {
  ojson models = ojson::array();
  for (const auto& m : r.models) models.push_back(to_json(m));
  ojson j = ojson::object();
  j["models"] = std::move(models);
  j["summary"] = to_json(r.summary);
  j["errors"] = r.errors;
  return j;
}

std::string dump_compact(const ojson& value) {
  // An indent of -1 gives the compact form; ensure_ascii false keeps UTF-8 as it is.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void append_compact(std::string& out, const ojson& value) {
  // Writes straight into out with the same settings as dump_compact; the dump arguments are no
  // pretty print, no ASCII escaping and an indent step of 0.
  nlohmann::detail::serializer<ojson> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ',
      ojson::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

std::string dump_pretty(const ojson& value) {
  return value.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace corvane
