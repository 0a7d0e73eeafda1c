#include "commands/commands.hpp"

namespace corvane {

Outcome cmd_move_to_trash(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_scan_trash(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_restore_from_trash(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_delete_permanently(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

}  // namespace corvane
