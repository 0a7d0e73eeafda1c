#pragma once

// The files a trash folder keeps about its items: one info file per item
// (info/NAME.trashinfo: original path and deletion date) and the
// "directorysizes" cache of the sizes of trashed folders.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace corvane::trash {

// The escaping of paths in info and size-cache files.
using corvane::percent_decode;
using corvane::percent_encode;

// The text of an info file for a path (absolute, or relative to the volume's
// top folder) trashed at `deleted`, with the date in local time.
std::string info_file_text(const std::filesystem::path& original, std::time_t deleted);

struct InfoFile {
  std::filesystem::path path;  // decoded, as written (absolute or relative)
  std::int64_t time_deleted = 0;
};
// Reads an info file's text; nothing when it is not a valid info file.
std::optional<InfoFile> parse_info_file(std::string_view text);
// The same with the path as its bytes.
std::optional<std::pair<std::string, std::int64_t>> parse_info_text(std::string_view text);

// While one lives, each deletion date read on this thread is turned into a
// time once: converting local time asks the system for its zone file every
// time, and the items of one bulk trash share their dates. Kept short (one
// listing), so that a change of time zone is seen by the next.
class DeletionDateCache {
 public:
  DeletionDateCache();
  ~DeletionDateCache();
  DeletionDateCache(const DeletionDateCache&) = delete;
  DeletionDateCache& operator=(const DeletionDateCache&) = delete;

 private:
  bool owner_;
};

inline constexpr std::string_view kInfoSuffix = ".trashinfo";

// Whether a file name in info/ is that of an info file.
bool is_info_name(std::string_view name);

// The content of the info file `name` in the open folder `dir_fd`: nothing
// unless it is a small file that can be read, not through a link, and holds
// anything. `status`, when given, receives its status, and then anything but
// a regular file is refused before it is read.
std::optional<std::string> read_info_at(int dir_fd, const char* name, struct stat* status);

struct DirectorySize {
  std::uint64_t bytes;
  std::int64_t info_mtime;
};

// Keeps a trash folder's "directorysizes" cache in step with the folder item
// `stored_name` that came (`added`) or went (nothing).
void update_directory_sizes(const std::filesystem::path& trash, const std::string& stored_name,
                            std::optional<DirectorySize> added);

// Disk space of a tree in bytes, as `du -B1` counts it.
std::uint64_t disk_usage(const std::filesystem::path& root);

}  // namespace corvane::trash
