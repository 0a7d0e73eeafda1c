/*
 * Reads, writes and sets aside one JSON log of the data folder, each step finding the file through
 * path(). feed() streams the file in 1 MiB reads to a callback under the limit from
 * json_log_read_limit(), and read() gathers the pieces into one string. write() replaces the file
 * atomically. set_aside() takes the lock beside the log itself, but feed() and write() take none,
 * so a caller holds lock() around them.
 */
#include "core/json_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/kept_aside.hpp"
#include "core/text.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::size_t json_log_read_limit() {
  // A log grows with what the user did: it is refused only when it could not
  // be held in memory, never at a fixed size that a long history of long
  // names passes.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Pages are divided before multiplying, which keeps the product smaller: 4,194,304 pages of 4096
  // bytes give 1,048,576 × 4096 = 4 GiB. A failing sysconf returns −1 and leaves 0, so
  // kLogFileLimit holds.
  const std::size_t quarter =
      pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page)
                            : 0;
  return std::max(kLogFileLimit, quarter);
}

Result<fs::path> JsonLogFile::path() const {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  return *folder / name_;
}

Result<FileLock> JsonLogFile::lock() const {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  return FileLock::acquire(FileLock::beside(*file));
}

Error JsonLogFile::unreadable(std::string_view reason) const {
  return {kCorrupt, "The " + std::string(what_) + " could not be read: " + std::string(reason) +
                        "; nothing was changed"};
}

Result<bool> JsonLogFile::feed(const std::function<bool(std::string_view)>& piece) const {
  auto file = path();
  // A missing data folder reads as no log yet, whereas write() fails on it.
  if (!file) return false;
  // O_NONBLOCK keeps the open of a FIFO from waiting before S_ISREG refuses it; O_NOFOLLOW makes a
  // link in the last place fail with ELOOP.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return false;
    if (error == ELOOP) return std::unexpected(unreadable(path_text(*file) + " is a link"));
    return std::unexpected(unreadable(os_error_text(error)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable(os_error_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(unreadable(path_text(*file) + " is not a regular file"));
  const std::size_t limit = json_log_read_limit();
  auto too_large = [&] {
    return unreadable(path_text(*file) + " is larger than " + std::to_string(limit >> 20) + " MiB");
  };
  // The size is checked here from the status and again while reading, since the file may grow
  // between the two; the message rounds the limit down to whole MiB.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large());
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unreadable(os_error_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > limit) return std::unexpected(too_large());
    // A callback that stops early still leaves the result true.
    if (!piece({buffer.data(), static_cast<std::size_t>(n)})) break;
  }
  return true;
}

Result<std::optional<std::string>> JsonLogFile::read() const {
  std::string text;
  auto fed = feed([&text](std::string_view piece) {
    text += piece;
    return true;
  });
  if (!fed) return std::unexpected(fed.error());
  // An existing empty log gives an empty string, not nothing.
  if (!*fed) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

Result<void> JsonLogFile::write(std::string_view text) const {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  if (auto made = create_folders(file->parent_path()); !made) return made;
  return write_file_atomic(*file, text);
}

Result<std::string> JsonLogFile::set_aside(const std::function<bool()>& can_be_read) const {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  // The lock is held until return, so no other holder of it writes the log between the checks and
  // the rename.
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  struct stat st;
  // lstat, so a link standing at the log's place counts as a log to set aside.
  if (::lstat(file->c_str(), &st) != 0)
    return std::unexpected(Error{kNotFound, "There is no " + std::string(what_) + " to set aside"});
  if (can_be_read())
    return std::unexpected(
        Error{kRefused, "The " + std::string(what_) + " can be read; it was not set aside"});
  // Never over an earlier copy: entries someone may still recover by hand.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = file->native() + ".corrupt-" + std::to_string(seconds);
  // Tries base, then base-1 up to base-999: a taken name moves on, any other error stops, and all
  // 1000 taken fails with EEXIST.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const int error = rename_no_replace(*file, aside);
    if (error == 0) {
      note_kept_aside(aside);
      return aside;
    }
    if (error != EEXIST) return std::unexpected(os_error(error));
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace corvane
