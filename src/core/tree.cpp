#include "core/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/file_identity.hpp"
#include "core/text.hpp"
#include "core/walk.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// Neither walk goes into another mount: a volume mounted inside a folder is
// not that folder's to copy or delete.
constexpr WalkOptions kTreeWalk{
    .contents_first = true, .report_errors = true, .follow_root = false, .same_mount = true};

Error across_volumes(const std::string& path, std::string_view doing) {
  return {EXDEV, path_text(path) + " is another mounted volume; Corvane does not " +
                     std::string(doing) + " across volumes"};
}

// A folder entry the walk would not enter because it is another mount.
bool is_other_mount(const WalkEntry& e) {
  return e.error() == EXDEV && e.is_dir() && !e.leaving();
}

// Some file systems cannot sync a folder at all; that is not a reason to fail.
int sync_folder_fd(int fd) {
  if (::fsync(fd) == 0) return 0;
  const int err = errno;
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

// The token of the copy_tree running on this thread: the copy's own steps
// and the default copy_bytes (which tests may replace) both follow it.
thread_local const WorkToken* t_copy_work = nullptr;

class CopyWorkScope {
 public:
  explicit CopyWorkScope(const WorkToken* work) : previous_(t_copy_work) { t_copy_work = work; }
  ~CopyWorkScope() { t_copy_work = previous_; }
  CopyWorkScope(const CopyWorkScope&) = delete;
  CopyWorkScope& operator=(const CopyWorkScope&) = delete;

 private:
  const WorkToken* previous_;
};

// A stopped copy stops between two chunks of at most this much.
constexpr off_t kCancellableChunk = off_t{64} << 20;

// Opens a file to copy its bytes. Its access time stays as it was where the
// kernel lets us (we own the file); elsewhere the plain open is as good.
int open_to_read(int dir, const char* name) {
  return open_for_reading_data(dir, name);
}

// The access and modification times of `st`, for futimens and utimensat.
struct Times {
  struct timespec at[2];
  explicit Times(const struct stat& st) : at{st.st_atim, st.st_mtim} {}
};

// Copies one regular file to a new file, which must not exist yet, with the
// source's permission bits and times; the copy is on disk when this returns
// 0. A failed copy leaves no partial target.
int copy_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                 const fs::path& source, CopyOps& ops, std::string_view relative,
                 CopyRecord* record) {
  if (stopped(t_copy_work)) return ECANCELED;
  UniqueFd in(open_to_read(from_dir, from_name));
  if (!in) return errno;
  // Taken before any byte is read: a write from here on shows in the identity.
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  // Sockets, pipes and devices have no bytes to carry over; refusing them
  // keeps the source where it is.
  if (!S_ISREG(st.st_mode)) return ENOTSUP;
  UniqueFd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return errno;
  int err = ops.copy_bytes(in.get(), out.get(), source);
  // However the bytes were copied, a copy stopped meanwhile goes no further.
  if (err == 0 && stopped(t_copy_work)) err = ECANCELED;
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && ::futimens(out.get(), Times(st).at) != 0) err = errno;
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (int close_err = out.close(); err == 0) err = close_err;
  if (err != 0) ::unlinkat(to_dir, to_name, 0);
  if (err == 0 && record) record->push_back(copied_entry(std::string(relative), st));
  return err;
}

// Makes a new link with the text and times of an existing one.
int copy_link_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                 std::string_view relative, CopyRecord* record) {
  struct stat st;
  if (::fstatat(from_dir, from_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(from_dir, from_name, text.data(), text.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    text.assign(text.size() * 2, '\0');
  }
  if (::symlinkat(text.c_str(), to_dir, to_name) != 0) return errno;
  // A file system without times on links is no reason to fail the copy.
  (void)::utimensat(to_dir, to_name, Times(st).at, AT_SYMLINK_NOFOLLOW);
  if (record) record->push_back(copied_entry(std::string(relative), st));
  return 0;
}

// The folder of the copy being filled: one descriptor, moved down into each
// new folder and back up through "..", which must lead to the very folder it
// came from (the identities of the folders above are kept, not descriptors).
class CopyCursor {
 public:
  int enter(int parent_fd, const char* name) {
    UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    if (here_) {
      struct stat st;
      if (::fstat(here_.get(), &st) != 0) return errno;
      above_.emplace_back(st.st_dev, st.st_ino);
    }
    here_ = std::move(fd);
    return 0;
  }

  // Gives the finished folder its mode and times and puts it on disk, then
  // goes up.
  int leave(const struct stat& source) {
    if (::fchmod(here_.get(), source.st_mode & 07777) != 0) return errno;
    if (::futimens(here_.get(), Times(source).at) != 0) return errno;
    if (int err = sync_folder_fd(here_.get())) return err;
    if (above_.empty()) return here_.close();
    UniqueFd parent(::openat(here_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno;
    struct stat st;
    if (::fstat(parent.get(), &st) != 0) return errno;
    // The copy was moved away while being made: its folder is not where it was.
    if (std::pair(st.st_dev, st.st_ino) != above_.back()) return ENOENT;
    above_.pop_back();
    here_ = std::move(parent);
    return 0;
  }

  int fd() const { return here_.get(); }

 private:
  UniqueFd here_;
  std::vector<std::pair<dev_t, ino_t>> above_;
};

// Copies the folder `from` into the new folder `to`; `made` tells whether
// `to` was created (and must go again on failure). A mount met inside fails
// the copy with EXDEV and its path in `mount`.
int copy_folder(const fs::path& from, const fs::path& to, CopyOps& ops, bool& made,
                std::string& mount, CopyRecord* record) {
  Walker walk(from, kTreeWalk);
  CopyCursor target;
  while (const WalkEntry* e = walk.next()) {
    if (stopped(t_copy_work)) return ECANCELED;
    if (is_other_mount(*e)) mount = e->path();
    if (e->error()) return e->error();
    const bool top = e->depth() == 0;
    if (top && !e->is_dir()) return ENOTDIR;  // replaced by something else meanwhile
    if (e->is_dir() && e->leaving()) {
      struct stat st;
      if (::fstatat(e->at_fd(), e->at_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (int err = target.leave(st)) return err;
      continue;
    }
    if (e->is_dir() && record) {
      // Before its names are listed: a name added or removed later moves
      // its times.
      auto st = e->status();
      if (!st) return st.error().code;
      record->push_back(copied_entry(std::string(e->relative_path()), *st));
    }
    if (top) {
      if (::mkdir(to.c_str(), 0700) != 0) return errno;
      made = true;
      if (int err = target.enter(AT_FDCWD, to.c_str())) return err;
      continue;
    }
    // The name is the tail of the path: NUL-terminated.
    const char* name = e->name().data();
    int err = 0;
    if (e->is_dir()) {
      if (::mkdirat(target.fd(), name, 0700) != 0) return errno;
      err = target.enter(target.fd(), name);
    } else if (e->is_symlink()) {
      err = copy_link_at(e->at_fd(), e->at_name(), target.fd(), name, e->relative_path(), record);
    } else {
      err = copy_file_at(e->at_fd(), e->at_name(), target.fd(), name, e->path(), ops,
                         e->relative_path(), record);
    }
    if (err) return err;
  }
  return 0;
}

}  // namespace

namespace {

// Copies `length` bytes at `from_offset` of one regular file to `to_offset`
// of another: in the kernel where it can (no trip through user memory, and
// reflinks where the file system has them), by plain reads otherwise.
// `copied` tells how many came: fewer only when the source ended early.
// `kernel` is cleared once the kernel has said it cannot copy between these
// two files.
int copy_range(int from_fd, int to_fd, off_t from_offset, off_t to_offset, off_t length,
               bool& kernel, off_t& copied) {
  copied = 0;
  const WorkToken* work = t_copy_work;
  const off_t most = work ? kCancellableChunk : off_t{1} << 30;
  while (length > 0 && kernel) {
    if (stopped(work)) return ECANCELED;
    loff_t in = from_offset, out = to_offset;
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(length, most));
    const ssize_t n = ::copy_file_range(from_fd, &in, to_fd, &out, chunk, 0);
    if (n > 0) {
      from_offset += n;
      to_offset += n;
      length -= n;
      copied += n;
      if (work) work->advance(static_cast<std::uint64_t>(n));
      continue;
    }
    // Ended early, or a file system that says so wrongly: plain reads tell.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP ||
        errno == EINVAL) {
      kernel = false;
      break;
    }
    return errno;
  }
  constexpr off_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer;
  while (length > 0) {
    if (stopped(work)) return ECANCELED;
    if (!buffer) buffer.reset(new char[kBuffer]);
    const auto chunk = static_cast<std::size_t>(std::min(length, kBuffer));
    const ssize_t n = ::pread(from_fd, buffer.get(), chunk, from_offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to_fd, buffer.get() + done, static_cast<std::size_t>(n - done),
                                 to_offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    from_offset += n;
    to_offset += n;
    length -= n;
    copied += n;
    if (work) work->advance(static_cast<std::uint64_t>(n));
  }
  return 0;
}

// Copies the rest of a regular file into a regular file, data only: a hole
// of the source stays a hole of the copy, so a sparse model takes no more of
// the other drive than it took here.
int copy_data(int from_fd, int to_fd) {
  constexpr off_t kToTheEnd = std::numeric_limits<off_t>::max();
  const off_t start = ::lseek(from_fd, 0, SEEK_CUR);
  const off_t to_start = ::lseek(to_fd, 0, SEEK_CUR);
  if (start < 0 || to_start < 0) return errno;
  bool kernel = true;
  off_t at = start;
  for (;;) {
    off_t data = ::lseek(from_fd, at, SEEK_DATA);
    off_t hole = kToTheEnd;
    if (data < 0) {
      if (errno == ENXIO) break;  // no data from here to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
      // The file system cannot tell holes from data: all of it is data.
      data = at;
    } else if ((hole = ::lseek(from_fd, data, SEEK_HOLE)) < 0) {
      return errno;
    }
    off_t copied = 0;
    if (int err = copy_range(from_fd, to_fd, data, to_start + (data - start), hole - data, kernel,
                             copied))
      return err;
    at = data + copied;
    if (at < hole) break;  // the source ended here
  }
  // A hole at the end is no data at all: the size says where the file ends.
  struct stat st;
  if (::fstat(from_fd, &st) != 0) return errno;
  const off_t end = std::max<off_t>(st.st_size, at);
  const off_t to_end = to_start + (end - start);
  if (::ftruncate(to_fd, to_end) != 0) return errno;
  if (::lseek(from_fd, end, SEEK_SET) < 0 || ::lseek(to_fd, to_end, SEEK_SET) < 0) return errno;
  return 0;
}

// Copies the rest of a file into anything that takes writes, in order.
int stream_bytes(int from_fd, int to_fd) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
    if (stopped(t_copy_work)) return ECANCELED;
    ssize_t n = ::read(from_fd, buffer.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const char* p = buffer.get();
    while (n > 0) {
      ssize_t w = ::write(to_fd, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= w;
    }
  }
}

}  // namespace

int CopyOps::copy_bytes(int from_fd, int to_fd, const fs::path&) {
  struct stat from, to;
  if (::fstat(from_fd, &from) != 0 || ::fstat(to_fd, &to) != 0) return errno;
  if (S_ISREG(from.st_mode) && S_ISREG(to.st_mode)) return copy_data(from_fd, to_fd);
  return stream_bytes(from_fd, to_fd);
}

bool CopiedEntry::same_as(const struct stat& st) const {
  return FileIdentity{device, inode, size, modified_ns, changed_ns} == FileIdentity(st);
}

CopiedEntry copied_entry(std::string relative, const struct stat& st) {
  const FileIdentity id(st);
  return {std::move(relative),
          id.device,
          id.inode,
          id.size,
          id.modified_ns,
          id.changed_ns,
          static_cast<std::uint64_t>(st.st_blocks) * 512,
          static_cast<std::uint64_t>(st.st_nlink),
          static_cast<std::uint32_t>(st.st_mode)};
}

std::uint64_t freed_by_removing(const CopyRecord& record) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  std::map<Key, std::uint64_t> names;
  for (const auto& e : record) ++names[{e.device, e.inode}];
  std::set<Key> counted;
  std::uint64_t freed = 0;
  for (const auto& e : record) {
    const Key key{e.device, e.inode};
    if (!counted.insert(key).second) continue;
    // A folder's link count is its subfolders'; a file with a name outside
    // the tree keeps its blocks there.
    if (!S_ISDIR(e.mode) && names[key] < e.links) continue;
    freed += e.disk_bytes;
  }
  return freed;
}

Result<void> sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  if (int err = sync_folder_fd(fd.get())) return std::unexpected(os_error(err));
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  // Files and links go in one step; only a folder needs the walk.
  if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_error = errno;
  struct stat top;
  if (::lstat(path.c_str(), &top) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(top.st_mode)) return std::unexpected(os_error(unlink_error));
  // A folder that is a mount point holds another volume: nothing of it goes.
  const auto root_mount = mount_id_at(AT_FDCWD, path.c_str());
  if (!root_mount) return std::unexpected(os_error(errno));
  if (root_mount != mount_id_at(AT_FDCWD, (path / "..").c_str(), 0))
    return std::unexpected(across_volumes(path.native(), "delete"));

  int first_error = 0;
  auto note = [&](int error) {
    // Gone meanwhile is as good as removed.
    if (error != ENOENT && !first_error) first_error = error;
  };
  Walker walk(path, kTreeWalk);
  while (const WalkEntry* e = walk.next()) {
    // The remove stops at once: the folders above the mount cannot go anyway.
    if (is_other_mount(*e)) return std::unexpected(across_volumes(e->path(), "delete"));
    if (e->error()) {
      note(e->error());
    } else if (!e->is_dir()) {
      if (::unlinkat(e->at_fd(), e->at_name(), 0) != 0) note(errno);
    } else if (e->leaving()) {
      if (::unlinkat(e->at_fd(), e->at_name(), AT_REMOVEDIR) != 0) note(errno);
    } else if (auto st = e->status(); st && (st->st_mode & S_IRWXU) != S_IRWXU) {
      // The mode of another volume's top folder is not ours to change.
      if (mount_id_at(e->at_fd(), e->at_name()) != root_mount)
        return std::unexpected(across_volumes(e->path(), "delete"));
      // Before the walk enters it: its names can then be listed and removed.
      ::fchmodat(e->at_fd(), e->at_name(), (st->st_mode & 07777) | S_IRWXU, 0);
    }
  }
  if (first_error) return std::unexpected(os_error(first_error));
  return {};
}

Result<void> copy_tree(const fs::path& from, const fs::path& to, CopyOps& ops, CopyRecord* record,
                       const WorkToken* work) {
  CopyWorkScope following(work);
  if (record) record->clear();
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  bool made = false;
  std::string mount;
  int err;
  if (S_ISDIR(st.st_mode)) {
    err = copy_folder(from, to, ops, made, mount, record);
  } else if (S_ISLNK(st.st_mode)) {
    err = copy_link_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), "", record);
    made = err == 0;
  } else {
    err = copy_file_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, ops, "", record);
    made = err == 0;
  }
  if (err != 0 && record) record->clear();
  if (err == 0) {
    if (auto synced = sync_folder(to.parent_path()); !synced) err = synced.error().code;
  }
  if (err != 0) {
    if (made) (void)remove_tree(to);
    if (err == EXDEV && !mount.empty()) return std::unexpected(across_volumes(mount, "copy"));
    if (err == ECANCELED) return std::unexpected(cancelled_error());
    return std::unexpected(os_error(err));
  }
  return {};
}

}  // namespace corvane
