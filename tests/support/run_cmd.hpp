#pragma once

#include <string>

namespace corvane::test {

struct CmdResult {
  int exit_code = -1;
  std::string out;  // standard output, final line break removed
};

// Runs the corvane-cmd binary with a command and optional JSON arguments in the
// current environment (a Sandbox's fake home), capturing its standard output.
CmdResult run_cmd(const std::string& command, const std::string& json_args = "");

}  // namespace corvane::test
