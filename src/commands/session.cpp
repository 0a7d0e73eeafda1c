#include "commands/session.hpp"

#include "commands/last_scan.hpp"
#include "reclaim/trusted_destinations.hpp"

namespace corvane {

CommandSession::CommandSession(Desktop& desktop)
    : trusted_(std::make_unique<TrustedMoveDestinations>()),
      last_scan_(std::make_unique<LastScan>()),
      context_{desktop, *trusted_, last_scan_.get()} {}

CommandSession::~CommandSession() = default;

}  // namespace corvane
