/*
 * Serves the custom-path commands: listing answers the stored paths as a JSON array, and adding or
 * removing answers null or passes on the store's error.
 */
#include "commands/commands.hpp"
#include "core/custom_paths.hpp"

namespace corvane {

namespace {

// Success maps to JSON null, so callers get no other answer value.
Outcome null_or_error(const Result<void>& done) {
  if (!done) return std::unexpected(done.error());
  return ojson(nullptr);
}

}  // namespace

Outcome cmd_get_custom_paths(const Args&, CommandContext&) {
  ojson list = ojson::array();
  for (auto& path : load_custom_paths()) list.push_back(std::move(path));
  return list;
}

Outcome cmd_add_custom_path(const Args& args, CommandContext&) {
  return null_or_error(add_custom_path(args.text("path")));
}

Outcome cmd_remove_custom_path(const Args& args, CommandContext&) {
  return null_or_error(remove_custom_path(args.text("path")));
}

}  // namespace corvane
