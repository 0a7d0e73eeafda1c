#include "commands/destination_picker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fd.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Whether the entry `name` of the folder `dir` is a folder and the root of a
// mount. The kernel says so itself where it can (that also finds a bind
// mount of the same file system); else a device other than its folder's.
bool is_mount_point(int dir, const char* name, dev_t dir_device) {
  struct statx st;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return false;
  if (!S_ISDIR(st.stx_mode)) return false;
  if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return ::makedev(st.stx_dev_major, st.stx_dev_minor) != dir_device;
}

std::vector<fs::path> mount_points_in(const fs::path& root) {
  std::vector<fs::path> found;
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return found;
  struct stat self;
  if (::fstat(fd.get(), &self) != 0) return found;
  const int dir_fd = fd.get();
  DirPtr dir(::fdopendir(dir_fd));
  if (!dir) return found;
  // The stream owns the descriptor from here on.
  (void)fd.release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (is_mount_point(dir_fd, entry->d_name, self.st_dev)) found.push_back(root / entry->d_name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> user_name() {
  std::vector<char> buffer(4096);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_name);
}

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<fs::path> mounted_drives_in(const std::vector<fs::path>& roots) {
  std::vector<fs::path> drives;
  for (const auto& root : roots) {
    auto found = mount_points_in(root);
    drives.insert(drives.end(), found.begin(), found.end());
  }
  return drives;
}

std::vector<fs::path> mounted_drives() {
  std::vector<fs::path> roots;
  if (auto user = user_name()) roots.push_back(fs::path("/media") / *user);
  roots.emplace_back("/mnt");
  return mounted_drives_in(roots);
}

fs::path destination_picker_start(const std::string& last_destination,
                                  const std::vector<fs::path>& drives,
                                  const std::optional<fs::path>& home) {
  // A drive that is not plugged in now has no folder under /media: its old
  // place is then no start.
  if (!last_destination.empty() && fs::path(last_destination).is_absolute() &&
      is_folder(last_destination))
    return last_destination;
  if (!drives.empty()) return drives.front();
  if (home && is_folder(*home)) return *home;
  return "/";
}

}  // namespace corvane
