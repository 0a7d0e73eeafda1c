#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvane {

// One way of asking the desktop to open something: a program looked up on
// PATH and its arguments.
struct Launcher {
  std::string program;
  std::vector<std::string> args;
};

// The launchers to try for a URL or a path, in order. Under the Windows
// Subsystem for Linux the Windows side comes first.
std::vector<Launcher> default_app_launchers(std::string_view target, bool under_wsl);

// Opens a URL or a file with the desktop's default application: the first
// launcher that starts and does not fail within 250 ms wins. A launcher still
// running then is left to run on its own (its exit status is collected by a
// background thread). Fails with the description of the last failure.
Result<void> open_with_default_app(std::string_view target);

}  // namespace corvane
