#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane {

// The user's extra folders to scan, kept in "custom_paths.json" in the
// application data folder as a pretty JSON array of strings, in the order added.

// The stored list; empty when there is no home folder or the file is missing,
// unreadable or not an array of strings. Never changes the file.
std::vector<std::string> load_custom_paths();
// The same, kept in the given application data folder.
std::vector<std::string> load_custom_paths(const std::filesystem::path& app_data_folder);

// Replaces the stored list (atomically). Fails with "Cannot find home folder"
// or the OS error text.
Result<void> save_custom_paths(const std::vector<std::string>& paths);

// Appends a path unless the exact text is already listed (then nothing is
// written). An empty or relative path is refused ("No folder was given", "A
// custom folder must be an absolute path: {path}").
Result<void> add_custom_path(const std::string& path);

// Removes every entry equal to the path and saves the list, even when unchanged.
Result<void> remove_custom_path(const std::string& path);

}  // namespace corvane
