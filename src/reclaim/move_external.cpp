#include "commands/commands.hpp"

namespace corvane {

Outcome cmd_pick_move_destination_folder(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_move_models_to_external(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_move_to_external(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

}  // namespace corvane
