#include "commands/session.hpp"

#include "reclaim/trusted_destinations.hpp"

namespace corvane {

CommandSession::CommandSession(Desktop& desktop)
    : trusted_(std::make_unique<TrustedMoveDestinations>()), context_{desktop, *trusted_} {}

CommandSession::~CommandSession() = default;

}  // namespace corvane
