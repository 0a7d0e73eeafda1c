#pragma once

// The mounted file systems, as the kernel lists them for this process.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Mount {
  std::filesystem::path dir;
  std::string type;
};

// Every mount, in the kernel's order; nothing when the table cannot be read.
std::vector<Mount> mounts();

// Kernel and automount file systems, which never hold a user's files.
bool is_virtual_file_system(std::string_view type);

// The mount point that holds `path` (a path with its parent resolved).
std::optional<std::filesystem::path> mount_point_of(const std::filesystem::path& path);

// The device of a path, or of its nearest existing parent.
std::optional<dev_t> device_of(std::filesystem::path path);

}  // namespace corvane
