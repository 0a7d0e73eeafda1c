/*
 * Provides path helpers built on POSIX status calls. components splits a path's native bytes into
 * parts, and same_path, path_key and path_starts_with all compare through it, so they agree on
 * when two paths are the same. reach sorts a path into present, absent or unreadable, and reports
 * each unreadable folder once in a shared error list. existing_folders and reachable_folder filter
 * candidates through reach, and existing_folders also drops duplicates by canonical form. The rest
 * covers modification times, quantisation labels in names, extensions, stat wrappers and folders
 * named by environment variables.
 */
#include "core/toolkit.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/text.hpp"

namespace corvane {

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  // A leading "/" becomes its own component, so "/a" and "a" differ, while "//a" gives "/", "a".
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    if (j > i) {
      std::string part = s.substr(i, j - i);
      // A "." is dropped except as the very first component of a relative path.
      if (part != "." || out.empty()) out.push_back(std::move(part));
    }
    i = j;
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::string path_key(const fs::path& path) {
  // Components never hold a "/", and only an absolute path starts with the
  // "/" component, so joining with "/" keeps distinct paths distinct.
  std::string key;
  for (const auto& part : components(path)) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = components(path), q = components(prefix);
  // Whole components must match, so "/ab" does not start with "/a".
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(os_error(errno));
  fs::path out(resolved);
  // realpath with a null buffer allocates the result with malloc, and it is freed once copied into
  // out.
  std::free(resolved);
  return out;
}

std::string unreadable_folder_text(std::string_view path, int error_number) {
  return "Cannot read folder " + path_text(path) + ": " + os_error_text(error_number);
}

bool is_absence(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

void add_error_once(std::vector<std::string>& errors, std::string text) {
  if (std::ranges::find(errors, text) == errors.end()) errors.push_back(std::move(text));
}

Reach reach(const fs::path& path, std::vector<std::string>& errors) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Reach::Found;
  // errno is saved before the stat calls below can overwrite it.
  const int error = errno;
  if (is_absence(error)) return Reach::Missing;
  fs::path unreadable = path;
  if (error == EACCES) {
    // The deepest folder above whose status can be read is the one whose
    // search was refused.
    for (fs::path above = path.parent_path(); !above.empty();) {
      // For /a/b/c where /a/b cannot be searched, stat of /a/b still succeeds, so /a/b is the
      // folder reported.
      if (::stat(above.c_str(), &st) == 0) {
        unreadable = above;
        break;
      }
      fs::path next = above.parent_path();
      // parent_path of "/" is "/" itself, which ends the climb; a relative path ends when its
      // parent is empty.
      if (next == above) break;
      above = std::move(next);
    }
  }
  // Without a readable folder above, or for any error other than EACCES, the path itself is
  // reported.
  add_error_once(errors, unreadable_folder_text(unreadable.native(), error));
  return Reach::Unreadable;
}

std::vector<fs::path> existing_folders(const std::vector<fs::path>& candidates,
                                       std::vector<std::string>* errors) {
  std::vector<fs::path> kept;
  std::vector<fs::path> kept_canonical;
  for (const auto& candidate : candidates) {
    // Without an error list, plain existence decides and nothing is reported.
    if (errors ? !reachable(candidate, *errors) : !path_exists(candidate)) continue;
    auto canonical = canonical_path(candidate);
    // When canonicalisation fails, the candidate as given becomes the key, so such a path is only
    // merged with an earlier one when same_path holds.
    fs::path key = canonical ? *canonical : candidate;
    bool seen = false;
    for (const auto& k : kept_canonical) {
      if (same_path(k, key)) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    kept.push_back(candidate);
    kept_canonical.push_back(std::move(key));
  }
  return kept;
}

std::optional<fs::path> reachable_folder(const std::optional<fs::path>& path,
                                         std::vector<std::string>& errors) {
  if (path && reachable(*path, errors)) return path;
  return std::nullopt;
}

std::int64_t modified_seconds(const struct stat* status) {
  if (!status) return 0;
  // Seconds before the epoch give 0.
  if (status->st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(status->st_mtim.tv_sec);
}

std::optional<std::string> detect_quantization(std::string_view text) {
  static constexpr std::string_view kTokens[] = {"Q4_K_S", "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K",
                                                 "Q8_0",   "Q4_0",   "Q2_K",   "Q3_K_S", "Q3_K_M"};
  // Matching runs on upper-cased text, so "q4_k_m" is found and returned as "Q4_K_M". The first
  // token in list order that occurs anywhere in the name wins.
  const std::string upper = to_upper_full(text);
  for (auto token : kTokens)
    if (upper.find(token) != std::string::npos) return std::string(token);
  if (upper.find("BF16") != std::string::npos) return "bf16";
  if (upper.find("FP16") != std::string::npos) return "fp16";
  if (upper.find("F32") != std::string::npos || upper.find("FP32") != std::string::npos)
    return "f32";
  return std::nullopt;
}

bool has_extension(std::string_view name, std::string_view extension) {
  // Only the name is lower-cased, so the extension must already be lower case to match.
  return to_lower_full(name).ends_with(extension);
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<struct stat> stat_path(const fs::path& path, bool follow_links) {
  struct stat st;
  // lstat reports a link itself rather than its target.
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(os_error(errno));
  return st;
}

}  // namespace corvane

namespace corvane {
std::optional<fs::path> env_folder(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset or empty variable gives nothing, before any status query.
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path_exists(path)) return std::nullopt;
  return path;
}
}  // namespace corvane
