#pragma once

// What a file is and what it was like when we looked: the one identity every
// destructive step is planned on and re-checked against just before it runs
// (trash, moves, duplicate links, store waste), and the key hashes are kept by.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>

namespace corvane {

// A file time in nanoseconds since the epoch.
constexpr std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
constexpr std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The real-time clock now, in nanoseconds since the epoch, as file times are
// kept.
inline std::int64_t real_time_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// A status's modification time in nanoseconds.
constexpr std::int64_t modified_ns(const struct stat& st) {
  return ns_of(st.st_mtim);
}

// The device and inode say which file it is; the size and the modification
// and change times say whether it is still as it was. The change time is part
// of it because a program can rewrite a file and put its modification time
// back (`touch -d`); nobody can set the change time.
//
// Records that must outlive changes to the content (the trash log's items,
// the move journal, which renames and so moves the change time) keep only the
// device and inode: see `file_only`. Two such identities compare equal when
// they name the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  constexpr FileIdentity() = default;
  constexpr FileIdentity(std::uint64_t device_, std::uint64_t inode_, std::uint64_t size_ = 0,
                         std::int64_t modified_ns_ = 0, std::int64_t changed_ns_ = 0)
      : device(device_),
        inode(inode_),
        size(size_),
        modified_ns(modified_ns_),
        changed_ns(changed_ns_) {}
  explicit constexpr FileIdentity(const struct stat& st)
      : FileIdentity(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)) {
  }
  // Needs STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME in stx_mask.
  explicit FileIdentity(const struct statx& stx)
      : FileIdentity(makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, stx.stx_size,
                     ns_of(stx.stx_mtime), ns_of(stx.stx_ctime)) {}

  // The same file, whatever became of its content since.
  constexpr bool same_file(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  // Only which file it is, as the records that outlive content changes keep it.
  constexpr FileIdentity file_only() const { return {device, inode}; }
  // Nothing known (a record written before identities were kept).
  constexpr bool unknown() const { return *this == FileIdentity{}; }

  // All five: the same file, unchanged.
  constexpr bool operator==(const FileIdentity&) const = default;
  constexpr auto operator<=>(const FileIdentity&) const = default;
};

// A file by device and inode, as a map of the files a scan met keys them.
struct InodeKey {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const InodeKey&) const = default;
  auto operator<=>(const InodeKey&) const = default;
};

struct InodeKeyHash {
  std::size_t operator()(const InodeKey& key) const {
    return std::hash<std::uint64_t>{}(key.inode * 0x9e3779b97f4a7c15ULL ^ key.device);
  }
};

}  // namespace corvane
