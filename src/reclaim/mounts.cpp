#include "reclaim/mounts.hpp"

#include <mntent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/toolkit.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  std::unique_ptr<FILE, decltype(&::endmntent)> table(::setmntent("/proc/self/mounts", "r"),
                                                      &::endmntent);
  if (!table) return out;
  struct mntent entry;
  std::string buffer(16384, '\0');
  while (::getmntent_r(table.get(), &entry, buffer.data(), static_cast<int>(buffer.size())))
    out.push_back({entry.mnt_dir, entry.mnt_type});
  return out;
}

// Looking at an automount point would even mount it.
bool is_virtual_file_system(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",   "devtmpfs", "devpts",   "cgroup",    "cgroup2",     "securityfs",
      "debugfs", "tracefs", "pstore",   "bpf",      "mqueue",    "hugetlbfs",   "configfs",
      "fusectl", "autofs",  "nsfs",     "efivarfs", "selinuxfs", "binfmt_misc", "rpc_pipefs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

std::optional<fs::path> mount_point_of(const fs::path& path) {
  std::optional<fs::path> best;
  std::size_t best_length = 0;
  for (const auto& m : mounts()) {
    if (!path_starts_with(path, m.dir)) continue;
    const std::size_t length = path_key(m.dir).size();
    if (!best || length >= best_length) {
      best = m.dir;
      best_length = length;
    }
  }
  return best;
}

std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path.empty() || path == path.parent_path()) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace corvane
