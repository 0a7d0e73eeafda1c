#include <algorithm>

#include "commands/commands.hpp"
#include "commands/last_scan.hpp"
#include "core/text.hpp"
#include "reclaim/trash_log.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

Outcome as_outcome(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return ojson(nullptr);
}

}  // namespace

// The page names a model; its paths are those of the record with that id in
// this process's last scan (or a fresh one). Page paths that are not that
// record's are refused before anything is touched.
Outcome cmd_move_to_trash(const Args& args, CommandContext& context) {
  const std::string& id = args.text("modelId");
  LastScan fresh;
  LastScan& scans = context.last_scan ? *context.last_scan : fresh;
  auto known = scans.find(id);
  if (!known) return std::unexpected("Model was not found in the latest scan: " + id);
  TrashRequest request{id, args.text("modelName"), args.u64("sizeBytes"), args.text("source"), {}};
  for (const auto& path : args.text_list("allPaths")) {
    // Paths cross to the page as text; the record keeps the exact bytes.
    const auto& paths = known->entry.all_paths;
    auto at =
        std::ranges::find_if(paths, [&](const std::string& p) { return path_text(p) == path; });
    if (path.find('\0') != std::string::npos || at == paths.end())
      return std::unexpected("Refused to trash " + path + ": it is not a path of " +
                             known->entry.name + " in the latest scan");
    const auto index = static_cast<std::size_t>(at - paths.begin());
    request.paths.push_back(*at);
    request.expected.push_back(known->identities[index]);
  }
  return to_json(trash_model(request));
}

Outcome cmd_move_models_to_trash(const Args& args, CommandContext&) {
  // The paths come from a fresh scan, never from the page.
  auto models = resolve_models(args.text_list("modelIds"), args.boolean("includeLoose"));
  if (!models) return std::unexpected(models.error());
  std::vector<TrashRequest> requests;
  requests.reserve(models->size());
  for (const auto& m : *models)
    requests.push_back({m.id, m.name, m.reclaimable_bytes, to_string(m.source), m.all_paths});
  std::vector<std::string> entry_ids;
  TrashResult all;
  for (auto& result : trash_models(requests, &entry_ids)) {
    all.deleted_paths.insert(all.deleted_paths.end(), result.deleted_paths.begin(),
                             result.deleted_paths.end());
    if (!all.error) all.error = std::move(result.error);
  }
  all.success = !all.deleted_paths.empty() && !all.error;
  ojson out = to_json(all);
  out["entryIds"] = entry_ids;
  return out;
}

Outcome cmd_scan_trash(const Args&, CommandContext&) {
  ojson out = ojson::array();
  for (const auto& entry : trash_entries_in_trash()) out.push_back(to_json(entry));
  return out;
}

Outcome cmd_restore_from_trash(const Args& args, CommandContext&) {
  return as_outcome(restore_trash_entry(args.text("entryId")));
}

Outcome cmd_delete_permanently(const Args& args, CommandContext&) {
  return as_outcome(delete_trash_entry(args.text("entryId")));
}

}  // namespace corvane

namespace corvane {

namespace {

ojson to_json(const BulkOutcome& outcome) {
  ojson failed = ojson::array();
  for (const auto& f : outcome.failed)
    failed.push_back({{"entryId", f.entry_id}, {"error", f.error}});
  return {{"done", outcome.done}, {"failed", std::move(failed)}};
}

}  // namespace

Outcome cmd_restore_many_from_trash(const Args& args, CommandContext&) {
  return to_json(restore_trash_entries(args.text_list("entryIds")));
}

Outcome cmd_delete_many_permanently(const Args& args, CommandContext&) {
  return to_json(delete_trash_entries(args.text_list("entryIds")));
}

}  // namespace corvane
