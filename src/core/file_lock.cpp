#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/app_files.hpp"

namespace corvane {

namespace fs = std::filesystem;

Result<FileLock> FileLock::acquire(const fs::path& path, std::chrono::milliseconds timeout) {
  if (path.has_parent_path()) {
    if (auto made = create_folders(path.parent_path()); !made) return std::unexpected(made.error());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // flock belongs to the open file description, so a second open in this very
  // process waits as another process would.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error(kBusy, "Another Corvane window or command is changing " +
                                              path.stem().string() + "; try again in a moment."));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the description releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

fs::path FileLock::beside(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  return lock;
}

}  // namespace corvane
