#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace corvane {

// Reads a whole file. Fails with the OS error text.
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
