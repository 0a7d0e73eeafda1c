#include "core/writers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/access_times.hpp"
#include "core/fd.hpp"

namespace corvane {

Writers writers_of(int fd) {
  // A writer that opens the file in the instant we hold the lease breaks it,
  // and the kernel tells the holder with a signal: SIGIO unless the
  // descriptor names another, and SIGIO's default action ends the process.
  // SIGURG is ignored unless a handler is set, so a break costs nothing.
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::kNone;
  }
  // EAGAIN: a writer holds it open (or a conflicting lease is held).
  // EACCES: not the owner and without CAP_LEASE. EINVAL: a file system or
  // file kind without leases (some network and FUSE file systems).
  return errno == EAGAIN ? Writers::kWriting : Writers::kUnknown;
}

std::string open_for_writing_text(const std::filesystem::path& path) {
  return path.string() + " is open for writing by another program; not touched";
}

std::string not_ours_text(const std::filesystem::path& path) {
  return path.string() + " belongs to another user and cannot be checked for writers; not touched";
}

Result<void> check_not_being_written(int fd, const struct stat& status,
                                     const std::filesystem::path& shown) {
  if (!S_ISREG(status.st_mode)) return {};
  switch (writers_of(fd)) {
    case Writers::kNone: return {};
    case Writers::kWriting: return std::unexpected(Error(kBusy, open_for_writing_text(shown)));
    case Writers::kUnknown: break;
  }
  if (::geteuid() == 0 || status.st_uid == ::geteuid()) return {};
  return std::unexpected(Error(kRefused, not_ours_text(shown)));
}

Result<void> check_not_being_written(const std::filesystem::path& path) {
  UniqueFd fd(open_for_reading_data(AT_FDCWD, path.c_str()));
  if (!fd) {
    if (errno == ELOOP) return {};  // a link: nothing of a file's content to guard
    return std::unexpected(os_error(errno).prefixed("Cannot open " + path.string() + ": "));
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_error(errno));
  return check_not_being_written(fd.get(), status, path);
}

}  // namespace corvane
