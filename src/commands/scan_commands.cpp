#include "commands/commands.hpp"
#include "commands/last_scan.hpp"
#include "core/kept_aside.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

Outcome cmd_scan_all(const Args& args, CommandContext& context) {
  // A long scan tells the page how many folders it walked and where it is;
  // the figure has no known end, so the total goes as 0.
  const std::int64_t began = real_time_ns();
  ScanResult scan = run_scan(args.boolean("includeLoose"), context.work);
  // A stopped scan is no list of the disk: nothing of it is kept or shown.
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  // Told once, by the scan the user sees; later scans do not repeat it.
  for (auto& note : take_kept_aside_notes()) scan.errors.push_back(std::move(note));
  // Later actions on these rows take their paths from here.
  if (context.last_scan) context.last_scan->store(scan, began);
  return to_json(scan);
}

Outcome cmd_get_disk_usage(const Args&, CommandContext&) {
  return to_json(run_scan(false).summary);
}

}  // namespace corvane
