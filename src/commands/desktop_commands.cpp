#include "commands/commands.hpp"

namespace corvane {

Outcome cmd_platform_name(const Args&, CommandContext&) { return ojson("linux"); }

Outcome cmd_reveal_in_finder(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_open_external(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_save_report(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_check_update(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

Outcome cmd_pick_folder(const Args&, CommandContext&) { return std::unexpected("This command is not available yet"); }

}  // namespace corvane
