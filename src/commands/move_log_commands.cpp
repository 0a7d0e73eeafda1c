#include <algorithm>

#include "commands/commands.hpp"
#include "core/text.hpp"
#include "reclaim/move_log.hpp"

namespace corvane {

Outcome cmd_get_move_log(const Args&, CommandContext&) {
  auto entries = MoveLog::read();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Newest first; entries of one second keep the order they were made in, reversed.
  std::ranges::stable_sort(*entries, [](const MoveLogEntry& a, const MoveLogEntry& b) {
    return a.moved_at > b.moved_at;
  });
  ojson list = ojson::array();
  for (const auto& entry : *entries) list.push_back(to_json(entry));
  return list;
}

// The user's answer to an unreadable move log: it is kept aside under a new
// name and the next move starts a new log.
Outcome cmd_set_aside_move_log(const Args&, CommandContext&) {
  auto aside = set_aside_move_log();
  if (!aside) return std::unexpected(std::move(aside.error()));
  return ojson{{"keptAs", path_text(*aside)}};
}

Outcome cmd_move_back(const Args& args, CommandContext&) {
  return to_json(move_back(args.text("entryId")));
}

}  // namespace corvane
