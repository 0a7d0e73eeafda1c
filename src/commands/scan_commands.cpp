#include "commands/commands.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

Outcome cmd_scan_all(const Args& args, CommandContext&) {
  return to_json(run_scan(args.boolean("includeLoose")));
}

Outcome cmd_get_disk_usage(const Args&, CommandContext&) {
  return to_json(run_scan(false).summary);
}

}  // namespace corvane
