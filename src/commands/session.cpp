#include "commands/session.hpp"

#include "commands/last_scan.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trusted_destinations.hpp"

namespace corvane {

CommandSession::CommandSession(Desktop& desktop, ScanKeeping keeping)
    : trusted_(std::make_unique<TrustedMoveDestinations>()),
      last_scan_(std::make_unique<LastScan>(keeping)),
      context_{desktop, *trusted_, last_scan_.get()} {
  // A move cut off in an earlier run (a crash, a kill) is finished or rolled
  // back before anything can look at its paths.
  (void)recover_moves();
}

CommandSession::~CommandSession() = default;

}  // namespace corvane
