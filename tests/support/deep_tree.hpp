#pragma once

// Folder trees far deeper than a process may hold descriptors open, made and
// looked at through one descriptor at a time, and a lowered descriptor limit
// for the code under test.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/walk.hpp"

namespace corvane::test {

// Lowers this process's limit of open descriptors until it goes out of scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit low = old_;
    low.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  bool ok_ = false;
};

// What a deep tree holds, as a walk finds it.
struct DeepTreeShape {
  int leaf_depth = -1;        // depth of leaf.bin below the top
  std::string leaf;           // its content
  int read_only_folders = 0;  // folders with mode 0555
  int links = 0;
  bool operator==(const DeepTreeShape&) const = default;
};

// Makes at `top` (which must not exist) a chain of `levels` folders named
// "d", the last holding "leaf.bin" with `leaf`. Every tenth level also holds
// a read-only folder "ro-N" with a link in it, made before the chain's next
// folder on even levels and after it on odd ones (so that a walk meets some
// of them before the leaf, whatever order the file system lists names in),
// and the chain folder halfway down is read-only itself. Returns the shape
// it made, or nothing at the first failure.
inline std::optional<DeepTreeShape> make_deep_tree(const std::filesystem::path& top, int levels,
                                                   std::string_view leaf) {
  DeepTreeShape shape;
  if (::mkdir(top.c_str(), 0755) != 0) return std::nullopt;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto side_folder = [&](int at, int level) {
    const std::string name = "ro-" + std::to_string(level);
    if (::mkdirat(at, name.c_str(), 0755) != 0) return false;
    int side = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (side < 0) return false;
    const bool ok = ::symlinkat("../d", side, "up") == 0 && ::fchmod(side, 0555) == 0;
    ::close(side);
    ++shape.read_only_folders;
    ++shape.links;
    return ok;
  };
  for (int level = 1; level <= levels; ++level) {
    const bool side = level % 10 == 0;
    if (side && level % 20 == 0 && !side_folder(fd, level)) break;
    if (::mkdirat(fd, "d", 0755) != 0) break;
    if (side && level % 20 != 0 && !side_folder(fd, level)) break;
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Read-only only now that its own entries are made.
    if (level == levels / 2 + 1) {
      ::fchmod(fd, 0555);
      ++shape.read_only_folders;
    }
    ::close(fd);
    fd = child;
    if (fd < 0) return std::nullopt;
  }
  const int file = ::openat(fd, "leaf.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool written =
      file >= 0 && ::write(file, leaf.data(), leaf.size()) == static_cast<ssize_t>(leaf.size());
  if (file >= 0) ::close(file);
  ::close(fd);
  if (!written) return std::nullopt;
  shape.leaf_depth = levels + 1;
  shape.leaf = leaf;
  return shape;
}

// The read-only "ro-N" folders along the chain of a tree that make_deep_tree
// made (or of a copy of one in the making), looked at with two descriptors
// at most.
inline int read_only_folders_beside_the_chain(const std::filesystem::path& top) {
  int count = 0;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0; ++level) {
    struct stat st;
    const std::string side = "ro-" + std::to_string(level);
    if (::fstatat(fd, side.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & 07777) == 0555)
      ++count;
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = child;
  }
  return count;
}

// The shape of a tree made by make_deep_tree, wherever it now is.
inline DeepTreeShape look_at_deep_tree(const std::filesystem::path& top) {
  DeepTreeShape shape;
  Walker walk(top);
  while (const WalkEntry* e = walk.next()) {
    if (e->is_symlink()) ++shape.links;
    if (e->is_dir()) {
      auto st = e->status();
      if (st && (st->st_mode & 07777) == 0555) ++shape.read_only_folders;
    }
    if (e->name() != "leaf.bin") continue;
    shape.leaf_depth = e->depth();
    const int fd = ::openat(e->at_fd(), e->at_name(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) shape.leaf.assign(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return shape;
}

}  // namespace corvane::test
