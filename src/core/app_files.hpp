#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Reads a whole file. Fails with the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents (0777 before the umask).
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// Replaces a file's content atomically: the bytes are written to a temporary
// file beside it, flushed to disk, then renamed over the target, so a reader or
// a crash never sees a half-written file. Fails with the OS error text and
// leaves the target as it was.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content);

// Writes all of `data` to an open file, going on after interruptions and
// short writes. False with errno set when a write fails.
bool write_all(int fd, std::string_view data);

// Renames without ever replacing what is at `to`, not even a dangling link.
// Returns 0 or the error number (EEXIST when `to` is taken). On a file system
// that cannot do this in one step, it looks first and then renames.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane
