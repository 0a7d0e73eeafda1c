/*
 * Answers with the freed total and its trashed and moved shares in bytes.
 */
#include "commands/commands.hpp"
#include "reclaim/freed_total.hpp"

namespace corvane {

Outcome cmd_get_freed_total(const Args&, CommandContext&) {
  auto total = freed_total();
  // A failure to read the total becomes the command's error.
  if (!total) return std::unexpected(std::move(total.error()));
  return ojson{{"freedBytes", total->total()},
               {"trashedBytes", total->trashed_bytes},
               {"movedBytes", total->moved_bytes}};
}

}  // namespace corvane
