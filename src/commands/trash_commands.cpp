#include "commands/commands.hpp"
#include "reclaim/trash_log.hpp"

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
