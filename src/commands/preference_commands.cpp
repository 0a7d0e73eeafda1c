#include <algorithm>

#include "commands/commands.hpp"
#include "core/preferences.hpp"

namespace corvane {

namespace {

ojson to_json(const Preferences& prefs) {
  ojson value;
  value["includeLoose"] = prefs.include_loose;
  // Where the last move went, which the folder picker opens at; null when
  // none is remembered.
  if (prefs.last_move_destination.empty())
    value["lastMoveDestination"] = nullptr;
  else
    value["lastMoveDestination"] = prefs.last_move_destination;
  // The span of the window's "Not used for" filter.
  value["unusedMonths"] = prefs.unused_months;
  // The models a budget leaves where they are, for the page to mark.
  value["pinnedModels"] = prefs.pinned_models;
  return value;
}

}  // namespace

Outcome cmd_get_preferences(const Args&, CommandContext&) {
  return to_json(load_preferences());
}

Outcome cmd_set_preferences(const Args& args, CommandContext&) {
  // The page sets its switches; what the core remembers itself (the last
  // move destination) stays as it is.
  Preferences prefs = load_preferences();
  prefs.include_loose = args.boolean("includeLoose");
  if (auto saved = save_preferences(prefs); !saved) return std::unexpected(saved.error());
  return to_json(prefs);
}

Outcome cmd_set_unused_months(const Args& args, CommandContext&) {
  const std::uint64_t months = args.u64("months");
  if (!is_unused_months(months))
    return std::unexpected(
        Error(kInvalidInput,
              "The span of the filter is 1, 3, 6 or 12 months, not " + std::to_string(months)));
  Preferences prefs = load_preferences();
  prefs.unused_months = static_cast<unsigned>(months);
  if (auto saved = save_preferences(prefs); !saved) return std::unexpected(saved.error());
  return to_json(prefs);
}

Outcome cmd_forget_move_destination(const Args&, CommandContext&) {
  Preferences prefs = load_preferences();
  if (prefs.last_move_destination.empty()) return ojson(nullptr);
  prefs.last_move_destination.clear();
  if (auto saved = save_preferences(prefs); !saved) return std::unexpected(saved.error());
  return ojson(nullptr);
}

Outcome cmd_pin_models(const Args& args, CommandContext&) {
  // Ids are kept as given: a model missing from this scan (a drive not
  // plugged in) keeps its pin for when it is back.
  Preferences prefs = load_preferences();
  const bool pin = args.boolean("pinned");
  ojson done = ojson::array();
  ojson failed = ojson::array();
  for (const auto& id : args.text_list("modelIds")) {
    if (id.empty() || id.find('\0') != std::string::npos) {
      failed.push_back({{"modelId", id}, {"error", "Not a model id"}});
      continue;
    }
    const auto at = std::ranges::find(prefs.pinned_models, id);
    if (pin && at == prefs.pinned_models.end()) prefs.pinned_models.push_back(id);
    if (!pin && at != prefs.pinned_models.end()) prefs.pinned_models.erase(at);
    done.push_back(id);
  }
  if (auto saved = save_preferences(prefs); !saved) return std::unexpected(saved.error());
  return ojson{{"done", std::move(done)}, {"failed", std::move(failed)}};
}

}  // namespace corvane
