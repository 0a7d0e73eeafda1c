#pragma once

#include <nlohmann/json.hpp>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"

namespace corvane::test {

// Runs one command of the table as the window would, with a desktop that
// has no session and a fresh set of trusted destinations.
inline Answer run_command(const char* name, const nlohmann::json& args = nlohmann::json::object()) {
  HeadlessDesktop desktop;
  TrustedMoveDestinations trusted;
  CommandContext context{desktop, trusted};
  const Command* command = find_command(name);
  if (!command) return Answer{false, std::string("not in table: ") + name};
  return execute(*command, args, context);
}

}  // namespace corvane::test
