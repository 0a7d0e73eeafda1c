#pragma once

// The text of user-dirs.dirs, the file where desktops keep the user's
// personal folders; apart from user_folders.hpp so that tests and fuzzers can
// reach the parser alone.

#include <optional>
#include <string>

namespace corvane {

// The quoted value of the XDG_{key}_DIR line, with backslash escapes taken
// literally; the last such line wins.
std::optional<std::string> user_dirs_value(const std::string& text, const std::string& key);

}  // namespace corvane
