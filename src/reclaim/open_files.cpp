#include "reclaim/open_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/fd.hpp"

namespace corvane {

namespace {

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The "flags:" line of /proc/<pid>/fdinfo/<fd>: the open flags, in octal.
bool open_for_writing(int pid_dir, const char* fd) {
  const std::string info = "fdinfo/" + std::string(fd);
  UniqueFd file(::openat(pid_dir, info.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  char text[512];
  const ssize_t got = ::read(file.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  const std::string_view lines(text, static_cast<std::size_t>(got));
  const auto at = lines.find("flags:");
  if (at == std::string_view::npos) return false;
  const long flags = std::strtol(text + at + 6, nullptr, 8);
  const long mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

}  // namespace

std::set<FileIdentity> files_open_for_writing(const std::set<FileIdentity>& files) {
  std::set<FileIdentity> open;
  if (files.empty()) return open;
  DirPtr proc(::opendir("/proc"));
  if (!proc) return open;
  while (const dirent* process = ::readdir(proc.get())) {
    if (!all_digits(process->d_name)) continue;
    UniqueFd pid_dir(
        ::openat(::dirfd(proc.get()), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid_dir) continue;
    UniqueFd fd_dir(::openat(pid_dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_dir) continue;  // another user's process, or one that just ended
    const int raw = fd_dir.release();
    DirPtr fds(::fdopendir(raw));
    if (!fds) {
      ::close(raw);
      continue;
    }
    while (const dirent* fd = ::readdir(fds.get())) {
      if (!all_digits(fd->d_name)) continue;
      // Following the link gives the open file itself, even when its name is gone.
      struct stat st;
      if (::fstatat(::dirfd(fds.get()), fd->d_name, &st, 0) != 0) continue;
      const FileIdentity id = FileIdentity(st).file_only();
      if (files.contains(id) && open_for_writing(pid_dir.get(), fd->d_name)) open.insert(id);
    }
  }
  return open;
}

}  // namespace corvane
