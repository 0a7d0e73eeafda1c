#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Path equality by components: repeated separators, "." components and a
// trailing separator do not matter; ".." is compared as written.
bool same_path(const fs::path& a, const fs::path& b);

// A text that two paths share exactly when same_path holds: a key for sets
// and maps of paths.
std::string path_key(const fs::path& path);

// Whether `path` starts with `prefix`, component by component.
bool path_starts_with(const fs::path& path, const fs::path& prefix);

// Canonical absolute form (every link resolved), or the OS error text.
Result<fs::path> canonical_path(const fs::path& path);

// "Cannot read folder {path}: {reason}".
std::string unreadable_folder_text(std::string_view path, int error_number);

// Whether the errno of a status query or an open means that nothing is there:
// the path, or a folder on the way to it, does not exist. Missing stores are
// normal; anything else that stops a look is a folder that cannot be read.
bool is_absence(int error_number);

// Adds the text to `errors` unless it is there already.
void add_error_once(std::vector<std::string>& errors, std::string text);

// Whether something is at a path (links followed). When its status cannot be
// read for another reason than its absence, the folder that cannot be read
// is told once in `errors` as unreadable_folder_text: for a search refused on
// the way, the nearest folder above the path whose status can be read (the
// one that cannot be searched), otherwise the path itself.
enum class Reach { Found, Missing, Unreadable };
Reach reach(const fs::path& path, std::vector<std::string>& errors);
inline bool reachable(const fs::path& path, std::vector<std::string>& errors) {
  return reach(path, errors) == Reach::Found;
}

// Candidates that exist (following links), in order, each kept in the form it
// was given; a candidate whose canonical form equals an earlier kept one's is
// dropped. With `errors`, a candidate that cannot be reached is told there as
// reach() tells it.
std::vector<fs::path> existing_folders(const std::vector<fs::path>& candidates,
                                       std::vector<std::string>* errors = nullptr);

// The path when something is at it; one that cannot be reached is told in
// `errors` as reach() tells it.
std::optional<fs::path> reachable_folder(const std::optional<fs::path>& path,
                                         std::vector<std::string>& errors);

// Whole seconds since the epoch of a status's modification time; 0 when the
// status is missing or the time lies before the epoch.
std::int64_t modified_seconds(const struct stat* status);
template <class E>
std::int64_t modified_seconds(const std::expected<struct stat, E>& status) {
  return status ? modified_seconds(&*status) : 0;
}

// Quantisation label found in a file or model name ("Q4_K_M", "bf16", ...).
std::optional<std::string> detect_quantization(std::string_view text);

// Whether the name ends with the (lower-case) extension, ignoring case.
bool has_extension(std::string_view name, std::string_view extension);

// Status following links; true when it succeeds.
bool path_exists(const fs::path& path);

// Status of a path, following links or not.
Result<struct stat> stat_path(const fs::path& path, bool follow_links = true);

}  // namespace corvane

namespace corvane {
// The path an environment variable names, when it is set, not empty and a
// status query on it succeeds (following links).
std::optional<fs::path> env_folder(const char* variable);
}  // namespace corvane
