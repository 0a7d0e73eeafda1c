#include "commands/commands.hpp"
#include "commands/desktop.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

// Moves the paths of the models with these ids, as a fresh scan reports them,
// to a destination the user picked in this run.
Outcome run_move(const Args& args, CommandContext& context, const std::vector<std::string>& ids) {
  auto destination = check_destination(args.text("destDir"), context.trusted);
  if (!destination) return std::unexpected(destination.error());
  auto models = resolve_models(ids, args.boolean("includeLoose"));
  if (!models) return std::unexpected(models.error());
  std::vector<std::string> sources;
  std::uint64_t freed = 0;
  for (const auto& m : *models) {
    sources.insert(sources.end(), m.all_paths.begin(), m.all_paths.end());
    freed += m.reclaimable_bytes;
  }
  // Planned first so that the log can pair each source with its new place.
  const auto planned = plan_moves(*destination, sources);
  MoveResult result = move_paths(*destination, sources, freed, args.boolean("createSymlink"));
  if (planned && !result.moved_to.empty()) {
    std::vector<ModelToMove> moved;
    for (const auto& m : *models)
      moved.push_back({m.id, m.name, to_string(m.source), m.size_bytes, m.all_paths});
    // The data has moved whatever the log says; an unsaved log only means this
    // move cannot be undone from the window, so the answer stays as it is.
    (void)record_moves(moved, *planned, result);
  }
  return to_json(result);
}

}  // namespace

Outcome cmd_pick_move_destination_folder(const Args&, CommandContext& context) {
  auto chosen = context.desktop.pick_folder(kPickDestinationTitle);
  if (!chosen) return ojson(nullptr);
  auto canonical = canonical_destination(*chosen);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto added = context.trusted.add(*canonical); !added) return std::unexpected(added.error());
  return ojson(path_text(*chosen));
}

Outcome cmd_move_models_to_external(const Args& args, CommandContext& context) {
  return run_move(args, context, args.text_list("modelIds"));
}

Outcome cmd_move_to_external(const Args& args, CommandContext& context) {
  return run_move(args, context, {args.text("modelId")});
}

}  // namespace corvane
