#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.hpp"

namespace corvane::test {

struct CmdResult {
  int exit_code = -1;
  std::string out;  // standard output, final line break removed
};

// Runs the corvane-cmd binary with a command and optional JSON arguments in the
// current environment (a Sandbox's fake home), capturing its standard output.
CmdResult run_cmd(const std::string& command, const std::string& json_args = "");

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs corvane-cli with standard input from /dev/null (so never a terminal)
// and its two outputs into files in `folder` (a Sandbox's root).
CliRun run_cli(const std::filesystem::path& folder, std::vector<std::string> args);
inline CliRun run_cli(const Sandbox& s, std::vector<std::string> args) {
  return run_cli(s.root(), std::move(args));
}

}  // namespace corvane::test
