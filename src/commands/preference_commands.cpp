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

Outcome cmd_forget_move_destination(const Args&, CommandContext&) {
  Preferences prefs = load_preferences();
  if (prefs.last_move_destination.empty()) return ojson(nullptr);
  prefs.last_move_destination.clear();
  if (auto saved = save_preferences(prefs); !saved) return std::unexpected(saved.error());
  return ojson(nullptr);
}

}  // namespace corvane
