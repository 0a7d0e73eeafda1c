#pragma once

// Access times for tests of when a model was last used.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace corvane::test {

// Sets a file's access time (seconds since the epoch), its modification time
// left as it is; a link is set itself, not what it points to.
inline void set_atime(const std::filesystem::path& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed for " + path.string());
}

// A file's access time in seconds; -1 when it cannot be read.
inline std::int64_t atime_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_atim.tv_sec);
}

// A file's modification time in seconds; -1 when it cannot be read.
inline std::int64_t mtime_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace corvane::test
