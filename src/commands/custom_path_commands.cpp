#include "commands/commands.hpp"

namespace corvane {

Outcome cmd_get_custom_paths(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_add_custom_path(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_remove_custom_path(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

}  // namespace corvane
