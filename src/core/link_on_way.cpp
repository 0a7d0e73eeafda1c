/*
 * Walks up from a recorded folder to its deepest existing part, then opens that part with openat2
 * refusing every symbolic link on the way, so that ELOOP alone means a link stands there.
 */
#include "core/link_on_way.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/toolkit.hpp"

namespace corvane {

std::optional<std::filesystem::path> replaced_by_link(const std::filesystem::path& folder) {
  std::filesystem::path existing = folder;
  while (!existing.empty() && existing != existing.root_path() && !stat_path(existing, false))
    existing = existing.parent_path();
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, existing.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return std::nullopt;
  }
  // Other failures count as no link.
  if (errno == ELOOP) return existing;
  return std::nullopt;
}

}  // namespace corvane
