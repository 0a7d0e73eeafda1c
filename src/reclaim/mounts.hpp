#pragma once

// The mounted file systems, as the kernel lists them for this process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Mount {
  std::filesystem::path dir;
  std::string type;
  // The kernel's mount id, as statx reports it with STATX_MNT_ID.
  std::uint64_t id = 0;
};

// Every mount, in the kernel's order; nothing when the table cannot be read.
std::vector<Mount> mounts();

// The mounts listed in the text of a /proc/<pid>/mountinfo file; lines that
// do not have its shape are left out.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Kernel and automount file systems, which never hold a user's files.
bool is_virtual_file_system(std::string_view type);

// Network and FUSE file systems: looking at them may hang on a server that
// went away, or wake a user-space driver.
bool is_remote_file_system(std::string_view type);

// The mount point that holds `path` (a path with its parent resolved).
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path);

// The mount points at or below `path` (a resolved path), from the mount table.
std::vector<std::filesystem::path> mount_points_within(const std::filesystem::path& path,
                                                       const std::vector<Mount>& table = mounts());

// The device of a path, or of its nearest existing parent.
std::optional<dev_t> device_of(std::filesystem::path path);

}  // namespace corvane
