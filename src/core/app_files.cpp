/*
 * Small building blocks over raw descriptors for reading and writing the app's files.
 * read_small_file opens without blocking, refuses anything but a regular file within its size
 * limit, then reads through read_all under the same cap; read_file is that call with no cap and
 * links followed. write_file_atomic creates an exclusive temporary name, fills it through
 * write_new_file (write_all, fsync, close), renames it over the target and syncs the folder.
 * rename_no_replace falls back to look-then-rename where the kernel flag is lacking.
 */
#include "core/app_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace corvane {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write only moves the start of what is left; EINTR retries the same bytes.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int write_new_file(UniqueFd file, std::string_view content, struct stat* written) {
  if (!write_all(file.get(), content)) return errno;
  if (::fsync(file.get()) != 0) return errno;
  if (written && ::fstat(file.get(), written) != 0) return errno;
  return file.close();
}

int read_all(int fd, std::string& out, std::size_t max_bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
    // The cap is checked after each append, so up to one 64 KiB read past max_bytes is held before
    // EFBIG: with a 1 MiB cap, a file of exactly 1 MiB passes, one byte more fails.
    if (out.size() > max_bytes) return EFBIG;
  }
}

Result<std::string> read_small_file(int dir_fd, const std::filesystem::path& path,
                                    ReadLimits limits, struct stat* status) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  UniqueFd f(::openat(dir_fd, path.c_str(), flags));
  if (!f) {
    if (errno == ELOOP && !limits.follow_links) {
      struct stat st;
      // ELOOP can also come from a loop inside the path; only when the last part itself is a link
      // does the answer name it.
      if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(Error(ELOOP, path_text(path) + " is a link; not read"));
    }
    return std::unexpected(os_error(errno));
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error(kRefused, path_text(path) + " is not a regular file; not read"));
  auto too_large = [&] {
    return Error(EFBIG, path_text(path) + " is larger than " +
                            std::to_string(limits.max_bytes >> 20) + " MiB; not read");
  };
  // The size is checked first so that a giant file is not read at all; the
  // cap on the read catches a file that grows, or a /proc file of size 0.
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes)
    return std::unexpected(too_large());
  std::string out;
  // Files under /proc report size 0, so nothing is reserved for them and the read runs to the end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (int error = read_all(f.get(), out, limits.max_bytes)) {
    if (error == EFBIG) return std::unexpected(too_large());
    return std::unexpected(os_error(error));
  }
  if (status) *status = st;
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_small_file(AT_FDCWD, path,
                         {.max_bytes = static_cast<std::size_t>(-1), .follow_links = true});
}

Result<void> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  // A fresh name beside the target, created exclusively with 0666 before the
  // umask, as a plain create would give.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  UniqueFd f;
  for (int attempt = 0; attempt < 100 && !f; ++attempt) {
    // The name is the target's plus ".tmp-{pid}-{count}"; the pid and a counter shared by all
    // threads of the process keep names apart, and only EEXIST earns another of the 100 tries.
    temp = path.native() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    f.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!f && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (!f) return std::unexpected(os_error(EEXIST));
  auto fail = [&](int error) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(error));
  };
  if (int error = write_new_file(std::move(f), content)) return fail(error);
  // The temporary file lies beside the target so that the rename stays within one file system and
  // replaces the target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // EINVAL or ENOSYS is taken as the flag not being supported; every other error is the answer.
  if (error != EINVAL && error != ENOSYS) return error;
  // No support for the flag here: look, then rename. (A folder moved into
  // itself fails the plain rename with EINVAL as well.)
  struct stat st;
  // lstat, not stat, so a dangling link at `to` counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace corvane
