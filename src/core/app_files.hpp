#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace corvane {

// What a small file read may take: files of other programs and our own
// stored files are read whole, so a giant or endless one must not be.
inline constexpr std::size_t kSmallFileLimit = std::size_t{1} << 20;  // configs, manifests
inline constexpr std::size_t kLogFileLimit = std::size_t{64} << 20;   // our logs, at least

struct ReadLimits {
  std::size_t max_bytes = kSmallFileLimit;
  // Files that users link to on purpose (their own configs) are followed;
  // files in our own data folder and in trash folders are not.
  bool follow_links = false;
};

// Reads a whole regular file, `path` taken from `dir_fd` (AT_FDCWD for the
// working folder). It is opened without waiting (a pipe or device there
// never blocks the read) and refused unless it is a regular file. Fails with
// the OS error text, "{path} is a link; not read",
// "{path} is not a regular file; not read" or
// "{path} is larger than {n} MiB; not read".
// `status` receives the status of the file read, when given.
Result<std::string> read_small_file(int dir_fd, const std::filesystem::path& path,
                                    ReadLimits limits = {}, struct stat* status = nullptr);

// Reads a whole regular file, following links, of any size. Fails with the
// OS error text, or the texts of read_small_file.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads an open file from where it stands to its end into `out`, going on
// after interruptions. Returns 0 or the error number; EFBIG once more than
// `max_bytes` came.
int read_all(int fd, std::string& out, std::size_t max_bytes = static_cast<std::size_t>(-1));

// Creates a folder and its missing parents (0777 before the umask).
Result<void> create_folders(const std::filesystem::path& path);

// Replaces a file's content atomically: the bytes are written to a temporary
// file beside it, flushed to disk, then renamed over the target, so a reader or
// a crash never sees a half-written file. Fails with the OS error text and
// leaves the target as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Writes all of `data` to an open file, going on after interruptions and
// short writes. False with errno set when a write fails.
bool write_all(int fd, std::string_view data);

// Fills a file just created (and still empty): writes all of `content`,
// flushes it to disk and closes it, reporting a late failure of the close
// too. `written` receives the file's status when given. Returns 0 or the
// error number; the caller removes the file on failure.
int write_new_file(UniqueFd file, std::string_view content, struct stat* written = nullptr);

// Renames without ever replacing what is at `to`, not even a dangling link.
// Returns 0 or the error number (EEXIST when `to` is taken). On a file system
// that cannot do this in one step, it looks first and then renames.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane
