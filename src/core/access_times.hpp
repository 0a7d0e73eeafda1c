#pragma once

// When a record's model data was last read, as the file system tells it, and
// how Corvane reads model bytes without changing that answer.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/model.hpp"

namespace corvane {

inline constexpr std::string_view kNoAccessTimesText =
    "This volume does not record when files are read";

// Opens model data to read its bytes. The read leaves the file's access time
// as it was where the kernel lets us (we own the file, or hold CAP_FOWNER):
// that time is how a user tells a model in use from one forgotten, here and
// in other tools that clean by it. Elsewhere the plain open is as good.
// `name` is taken relative to `dir_fd` (AT_FDCWD for a path); -1 with errno
// set when it cannot be opened.
inline constexpr int kDataReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
int open_for_reading_data(int dir_fd, const char* name, int flags = kDataReadFlags);

// The access time of a status in seconds since the epoch.
inline std::int64_t accessed_seconds(const struct ::stat& status) {
  return static_cast<std::int64_t>(status.st_atim.tv_sec);
}

// The later of two access times, either possibly unknown.
inline std::optional<std::int64_t> later_access(std::optional<std::int64_t> a,
                                                std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return *a > *b ? a : b;
}

// The devices (as st_dev gives them) whose every mount in a mountinfo text
// is mounted `noatime`: their access times tell nothing. A device also
// mounted elsewhere without it still records the reads made through there.
std::unordered_set<std::uint64_t> noatime_devices(std::string_view mountinfo);
// The same of this process's mount table; empty when it cannot be read.
std::unordered_set<std::uint64_t> noatime_devices();

// Records whose data lies on one of `devices` lose their last use, which the
// volume never kept, and say so in their description. The device of a record
// is that of its primary path (links followed).
void drop_unrecorded_last_use(std::vector<ModelEntry>& models,
                              const std::unordered_set<std::uint64_t>& devices);

}  // namespace corvane
