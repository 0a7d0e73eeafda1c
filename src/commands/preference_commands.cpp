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
  // The filter's span, only once the user chose another than the default.
  if (prefs.unused_months != kDefaultUnusedMonths) value["unusedMonths"] = prefs.unused_months;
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

}  // namespace corvane
