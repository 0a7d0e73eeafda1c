#pragma once

#include <memory>

#include "commands/registry.hpp"

namespace corvane {

// What a front end keeps for as long as it runs commands: the context handed
// to every command, with the state it refers to (the destinations picked in
// this run, the records of the last scan). The window and corvane-cmd both
// build theirs here.
class CommandSession {
 public:
  explicit CommandSession(Desktop& desktop);
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  CommandContext& context() { return context_; }

 private:
  std::unique_ptr<TrustedMoveDestinations> trusted_;
  std::unique_ptr<LastScan> last_scan_;
  CommandContext context_;
};

}  // namespace corvane
