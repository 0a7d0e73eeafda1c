#include "reclaim/move_external.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "reclaim/trusted_destinations.hpp"

namespace corvane {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the close's own failure (late write errors show up here).
  int close() {
    int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Makes a folder's entries durable. Some file systems cannot sync a folder at
// all; that is not a reason to fail a move.
int sync_folder_fd(int fd) {
  if (::fsync(fd) == 0) return 0;
  int err = errno;
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

int sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  return sync_folder_fd(fd.get());
}

// Copies one regular file to a new file, which must not exist yet; the copy
// is on disk when this returns 0. A failed copy leaves no partial target.
int copy_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name,
                 const fs::path& source, MoveFileOps& ops) {
  Fd in(::openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return errno;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return errno;
  // Sockets, pipes and devices have no bytes to carry over; refusing them
  // keeps the source where it is.
  if (!S_ISREG(st.st_mode)) return ENOTSUP;
  Fd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.ok()) return errno;
  int err = ops.copy_bytes(in.get(), out.get(), source);
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (int close_err = out.close(); err == 0) err = close_err;
  if (err != 0) ::unlinkat(to_dir, to_name, 0);
  return err;
}

int read_link_at(int dir, const char* name, std::string& text) {
  text.assign(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return 0;
    }
    text.assign(text.size() * 2, '\0');
  }
}

// Copies the contents of the open folder `from` (at path `source`) into the
// open, empty folder `to`, then syncs `to`.
int copy_folder_contents(int from, int to, const fs::path& source, MoveFileOps& ops) {
  int listing_fd = ::dup(from);
  if (listing_fd < 0) return errno;
  DirStream listing(::fdopendir(listing_fd));
  if (!listing) {
    int err = errno;
    ::close(listing_fd);
    return err;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (!e) {
      if (errno != 0) return errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name, 0777) != 0) return errno;
      Fd sub_from(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_from.ok()) return errno;
      Fd sub_to(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_to.ok()) return errno;
      if (int err = copy_folder_contents(sub_from.get(), sub_to.get(), source / name, ops))
        return err;
    } else if (S_ISLNK(st.st_mode)) {
      std::string text;
      if (int err = read_link_at(from, name, text)) return err;
      if (::symlinkat(text.c_str(), to, name) != 0) return errno;
    } else {
      if (int err = copy_file_at(from, name, to, name, source / name, ops)) return err;
    }
  }
  return sync_folder_fd(to);
}

// Copies the folder `from` to the new folder `to`. On failure everything this
// created is removed again; a folder that was already at `to` is left alone.
int copy_folder(const fs::path& from, const fs::path& to, MoveFileOps& ops) {
  if (::mkdir(to.c_str(), 0777) != 0) return errno;
  int err = 0;
  {
    Fd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from_fd.ok()) err = errno;
    Fd to_fd(err ? -1 : ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!err && !to_fd.ok()) err = errno;
    if (!err) err = copy_folder_contents(from_fd.get(), to_fd.get(), from, ops);
  }
  if (err == 0) err = sync_folder(to.parent_path());
  if (err != 0) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
  }
  return err;
}

int copy_file(const fs::path& from, const fs::path& to, MoveFileOps& ops) {
  if (int err = copy_file_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, ops)) return err;
  int err = sync_folder(to.parent_path());
  if (err != 0) ::unlink(to.c_str());
  return err;
}

// The last component of a path as given: trailing separators and "." do not
// count, and ".." or the root has none.
std::optional<std::string> final_name(const std::string& path) {
  std::optional<std::string> last;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string part = path.substr(i, j - i);
      if (part != ".") last = std::move(part);
    }
    i = j;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

struct MoveItem {
  std::string source;
  fs::path target;
  bool folder = false;
};

MoveResult failed(std::string error) {
  MoveResult r;
  r.error = std::move(error);
  return r;
}

// Every check of the whole move, before anything is touched.
std::expected<std::vector<MoveItem>, std::string> plan_moves(
    const fs::path& destination, const std::vector<std::string>& sources) {
  std::vector<MoveItem> items;
  std::set<std::string> seen_sources;  // canonical forms, so equal text is the same file
  std::set<std::string> seen_names;
  for (const auto& p : sources) {
    const fs::path path(p);
    struct stat st;
    // Gone since the scan (or a link that points nowhere): nothing to move.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    auto own = stat_path(path, false);
    if (!own) return std::unexpected("Cannot inspect " + path_text(p) + ": " + own.error());
    if (S_ISLNK(own->st_mode)) return std::unexpected("Refusing to move symlink " + path_text(p));
    auto canonical = canonical_path(path);
    if (!canonical)
      return std::unexpected("Cannot access " + path_text(p) + ": " + canonical.error());
    if (!seen_sources.insert(canonical->native()).second) continue;
    auto name = final_name(p);
    if (!name) return std::unexpected("Source has no filename: " + path_text(p));
    if (!seen_names.insert(*name).second)
      return std::unexpected("Destination would contain multiple items named " + path_text(*name));
    fs::path target = destination / *name;
    if (path_exists(target))
      return std::unexpected("Destination already exists: " + path_text(target));
    if (same_path(destination, *canonical))
      return std::unexpected("Source and destination cannot be the same folder");
    const bool folder = S_ISDIR(own->st_mode);
    if (folder && path_starts_with(destination, *canonical))
      return std::unexpected("Destination cannot be inside source folder " + path_text(*canonical));
    items.push_back({p, std::move(target), folder});
  }
  return items;
}

// Moves one item; 0 or the errno of the step that failed.
int move_one(const MoveItem& item, const fs::path& destination, MoveFileOps& ops) {
  const fs::path source(item.source);
  if (item.folder) {
    if (ops.rename(source, item.target) == 0) return 0;
    if (int err = copy_folder(source, item.target, ops)) return err;
    return ops.remove_folder(source);
  }
  if (ops.link(source, item.target) == 0) {
    // The new name must be on disk before the old one goes.
    if (int err = sync_folder(destination)) return err;
    return ops.remove_file(source);
  }
  if (int err = copy_file(source, item.target, ops)) return err;
  return ops.remove_file(source);
}

MoveFileOps& system_ops() {
  static MoveFileOps ops;
  return ops;
}

}  // namespace

int MoveFileOps::rename(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot promise not to replace; check first instead.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::copy_bytes(int from_fd, int to_fd, const fs::path&) {
  struct stat st;
  if (::fstat(from_fd, &st) != 0) return errno;
  // In the kernel first: no trip through user memory, and reflinks where the
  // file system has them.
  off_t copied = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) {
      if (copied >= st.st_size) return 0;
      break;  // ended early: let plain reads find the real end
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP ||
        errno == EINVAL)
      break;
    return errno;
  }
  // Both offsets have moved past what was copied, so plain reads go on from there.
  constexpr std::size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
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

int MoveFileOps::remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int MoveFileOps::remove_folder(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec.value();
}

int MoveFileOps::symlink(const fs::path& target, const fs::path& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
}

ojson to_json(const MoveResult& result) {
  ojson j = ojson::object();
  j["success"] = result.success;
  j["movedTo"] = result.moved_to;
  j["symlinksCreated"] = result.symlinks_created;
  j["freedBytes"] = result.freed_bytes;
  j["error"] = result.error ? ojson(*result.error) : ojson(nullptr);
  return j;
}

std::expected<fs::path, std::string> canonical_destination(const fs::path& folder) {
  auto canonical = canonical_path(folder);
  if (!canonical) return std::unexpected("Cannot access destination folder: " + canonical.error());
  auto st = stat_path(*canonical);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected("Destination must be a folder");
  return canonical;
}

std::expected<fs::path, std::string> check_destination(const fs::path& folder,
                                                       const TrustedMoveDestinations& trusted) {
  auto canonical = canonical_destination(folder);
  if (!canonical) return canonical;
  auto known = trusted.contains(*canonical);
  if (!known) return std::unexpected(known.error());
  if (!*known)
    return std::unexpected(
        "Choose the move destination with the app's folder picker before moving models");
  return canonical;
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      std::uint64_t freed_bytes, bool create_symlink) {
  return move_paths(destination, sources, freed_bytes, create_symlink, system_ops());
}

MoveResult move_paths(const fs::path& destination, const std::vector<std::string>& sources,
                      std::uint64_t freed_bytes, bool create_symlink, MoveFileOps& ops) {
  auto st = stat_path(destination);
  if (!st || !S_ISDIR(st->st_mode)) return failed("Destination must be an existing folder");
  auto items = plan_moves(destination, sources);
  if (!items) return failed(items.error());
  if (items->empty()) return failed("No existing model files were found to move");

  MoveResult result;
  auto record = [&](std::string error) {
    if (!result.error) result.error = std::move(error);
  };
  for (const auto& item : *items) {
    if (int err = move_one(item, destination, ops)) {
      record("Could not move " + path_text(item.source) + " to " + path_text(destination) + ": " +
             os_error_text(err));
      continue;
    }
    result.moved_to.push_back(path_text(item.target));
    if (!create_symlink) continue;
    if (int err = ops.symlink(item.target, item.source))
      record("Moved OK but symlink failed at " + path_text(item.source) + ": " +
             os_error_text(err));
    else
      result.symlinks_created.push_back(path_text(item.source));
  }
  const bool any_moved = !result.moved_to.empty();
  result.success = any_moved && !result.error;
  result.freed_bytes = any_moved ? freed_bytes : 0;
  return result;
}

}  // namespace corvane
