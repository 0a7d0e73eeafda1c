/*
 * Finds the places running programs use and formats byte counts. RealPlaces::first yields a
 * folder's canonical path only the first time its device and inode are seen, so a folder reached
 * again through links is skipped. RunningPrograms reads the process table on the first inside_any
 * call. It gathers each process's executable, an absolute first argument and any virtual
 * environment prefix, then tests them against the given folders.
 */
#include "scanners/beside_models.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::optional<fs::path> RealPlaces::first(const fs::path& folder,
                                          std::vector<std::string>& errors) {
  // stat follows links, so the identity recorded is that of the folder a link leads to. When
  // canonical_path fails, the given path is returned.
  if (!reachable(folder, errors)) return std::nullopt;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // emplace returns false for a device and inode pair that was already met.
  if (!met_.emplace(st.st_dev, st.st_ino).second) return std::nullopt;
  auto real = canonical_path(folder);
  return real ? *real : folder;
}

namespace {

// The target of a link in the process table; nothing when it cannot be read.
std::optional<std::string> link_target(int dir_fd, const char* name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
  // A result that fills the buffer may be cut short, so it is dropped, as is a failed or empty
  // read.
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  // An executable replaced while it runs reads "{path} (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

// The NUL-separated parts of a small file of the process table.
std::vector<std::string> nul_parts(int dir_fd, const char* name) {
  std::vector<std::string> parts;
  auto text = read_small_file(dir_fd, name, {.follow_links = false});
  if (!text) return parts;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    // A last part without a closing NUL is still kept, and an empty or unreadable file gives no
    // parts.
    if (end == std::string::npos) end = text->size();
    parts.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_pid(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void RunningPrograms::read() {
  read_ = true;
  // An empty table_ means the system's /proc. Depth 1 limits the walk to the per-process folders.
  Walker walker(table_.empty() ? fs::path("/proc") : table_, {.max_depth = 1});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->depth() != 1 || !entry->is_dir() || !is_pid(entry->name())) continue;
    UniqueFd process(
        ::openat(entry->at_fd(), entry->at_name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) continue;  // ended meanwhile
    if (auto exe = link_target(process.get(), "exe")) places_.push_back(std::move(*exe));
    const auto arguments = nul_parts(process.get(), "cmdline");
    // Only an absolute first argument is kept, since a bare command name gives no place.
    if (!arguments.empty() && arguments.front().starts_with("/"))
      places_.push_back(arguments.front());
    // Only values that start with "/" count. For example, "VIRTUAL_ENV=/home/u/env" adds
    // "/home/u/env".
    for (const std::string& variable : nul_parts(process.get(), "environ"))
      for (std::string_view name : {"VIRTUAL_ENV=", "CONDA_PREFIX="})
        if (variable.starts_with(name) && variable.size() > name.size() &&
            variable[name.size()] == '/')
          places_.push_back(variable.substr(name.size()));
  }
}

bool RunningPrograms::inside_any(const std::vector<fs::path>& folders) {
  // The table is read only once, and later calls reuse places_ even if processes have started or
  // ended since.
  if (!read_) read();
  return std::ranges::any_of(places_, [&](const std::string& place) {
    return std::ranges::any_of(
        folders, [&](const fs::path& folder) { return path_starts_with(place, folder); });
  });
}

// Uses decimal steps of 1000, stopping at PB: 999 gives "999 B" and 1500 gives "1.5 KB".
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  std::size_t step = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1000 && step + 1 < std::size(kUnits)) {
    value /= 1000;
    ++step;
  }
  char text[32];
  if (step == 0)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[step]);
  return text;
}

}  // namespace corvane
