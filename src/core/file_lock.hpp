#pragma once

#include <chrono>
#include <filesystem>

#include "core/error.hpp"

namespace corvane {

// An exclusive lock held across processes (and across threads of one
// process) on a lock file, for the whole of a load-change-save cycle of one of
// our stored files. Two windows, or the window and corvane-cmd, then never
// lose each other's changes.
class FileLock {
 public:
  // Waits up to `timeout` for the lock on `path` (created when missing, with
  // its folder). Fails with kBusy when another holder keeps it that long.
  static Result<FileLock> acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds timeout = kDefaultTimeout);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
  // What the lock file beside a stored file is called.
  static std::filesystem::path beside(const std::filesystem::path& file);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane
