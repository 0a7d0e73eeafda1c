#pragma once

#include <memory>

#include "commands/last_scan.hpp"
#include "commands/registry.hpp"

namespace corvane {

// What a front end keeps for as long as it runs commands: the context handed
// to every command, with the state it refers to (the destinations picked in
// this run, the records of the last scan). The window and corvane-cmd both
// build theirs here; corvane-cmd keeps its last scan in the data folder, as
// each of its runs is a process of its own.
class CommandSession {
 public:
  explicit CommandSession(Desktop& desktop, ScanKeeping keeping = ScanKeeping::InMemory);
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
