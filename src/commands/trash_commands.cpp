#include "commands/commands.hpp"
#include "reclaim/trash_log.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

Outcome as_outcome(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return ojson(nullptr);
}

}  // namespace

Outcome cmd_move_to_trash(const Args& args, CommandContext&) {
  return to_json(trash_model({args.text("modelId"), args.text("modelName"), args.u64("sizeBytes"),
                              args.text("source"), args.text_list("allPaths")}));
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
  for (const auto& f : outcome.failed) failed.push_back({{"entryId", f.entry_id}, {"error", f.error}});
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
