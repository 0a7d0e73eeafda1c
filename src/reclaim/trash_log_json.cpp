/*
 * Turns log entries and trash results into the JSON objects the page and terminal tools read, and
 * sums freed space across results. Entries keep their fields' names from the log, while freed
 * space is appended to an answer only when there is any.
 */
#include "reclaim/trash_log.hpp"

// The trash log's entries and results as the page and the terminal tools see
// them.

#include <algorithm>

#include "reclaim/trash_log_parts.hpp"

namespace corvane {

using namespace trash_log_parts;

namespace {

ojson text_array(const std::vector<std::string>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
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
  // Each identity is written as device and inode only; the pending flag and disk bytes are not
  // part of this form.
  j[kItemsField] = std::move(items);
  return j;
}

ojson to_json(const TrashResult& r) {
  ojson j = ojson::object();
  j["success"] = r.success;
  j["deletedPaths"] = text_array(r.deleted_paths);
  // A missing error is written as null, so the key is always present.
  j["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
  return j;
}

void append_freed(ojson& answer, const TrashResult& r) {
  // No disk space taken means the answer gains neither key.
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
    // Volumes match by mount point text: into {"/",100} plus from {"/",50},{"/mnt",20} gives
    // {"/",150},{"/mnt",20}.
    auto at = std::ranges::find(into.volumes, v.mount_point, &FreedOnVolume::mount_point);
    if (at == into.volumes.end())
      into.volumes.push_back(v);
    else
      at->bytes += v.bytes;
  }
}

}  // namespace corvane
