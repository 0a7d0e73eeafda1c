#include "core/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/text.hpp"

namespace corvane {

namespace {

constexpr std::size_t kMaxOpenFolders = 48;

FileType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

struct Buffered {
  std::string name;
  unsigned char d_type;
};

}  // namespace

struct Frame {
  DIR* dir = nullptr;            // open listing, or null once buffered
  std::vector<Buffered> buffer;  // remaining entries after the listing was closed
  std::size_t next_buffered = 0;
  std::string path;              // folder path with a trailing "/"
  int depth = 0;                 // depth of the folder itself

  int fd() const { return dir ? dirfd(dir) : -1; }
};

struct Walker::State {
  std::vector<Frame> frames;
};

std::string_view WalkEntry::name() const {
  return std::string_view(path_).substr(name_offset_);
}

std::string_view WalkEntry::relative_path() const {
  return std::string_view(path_).substr(relative_offset_);
}

std::expected<struct stat, std::string> WalkEntry::status() const {
  if (have_stat_) return stat_;
  int rc;
  if (is_root_) {
    rc = ::stat(path_.c_str(), &stat_);
  } else if (parent_fd_ >= 0) {
    const std::string name_copy(name());
    rc = ::fstatat(parent_fd_, name_copy.c_str(), &stat_, AT_SYMLINK_NOFOLLOW);
  } else {
    rc = ::fstatat(AT_FDCWD, path_.c_str(), &stat_, AT_SYMLINK_NOFOLLOW);
  }
  if (rc != 0) {
    return std::unexpected("IO error for operation on " + path_text(path_) + ": " +
                           os_error_text(errno));
  }
  have_stat_ = true;
  return stat_;
}

Walker::Walker(const std::filesystem::path& root)
    : root_(root.native()), state_(std::make_unique<State>()) {}

Walker::~Walker() {
  for (auto& f : state_->frames)
    if (f.dir) closedir(f.dir);
}

void Walker::limit_open_frames() {
  std::size_t open = 0;
  for (auto& f : state_->frames) open += f.dir != nullptr;
  if (open < kMaxOpenFolders) return;
  // Read the oldest open listing to its end and close it; its remaining
  // entries are then served from memory and reached by full path.
  for (auto& f : state_->frames) {
    if (!f.dir) continue;
    std::vector<Buffered> rest;
    while (dirent* d = readdir(f.dir)) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      rest.push_back({std::string(n), d->d_type});
    }
    closedir(f.dir);
    f.dir = nullptr;
    f.buffer = std::move(rest);
    f.next_buffered = 0;
    return;
  }
}

void Walker::push_pending_dir() {
  descend_ = false;
  const std::string& dir_path = entry_.path_;
  int fd;
  if (entry_.is_root_) {
    fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (entry_.parent_fd_ >= 0) {
    const std::string name(entry_.name());
    fd = ::openat(entry_.parent_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return;
  limit_open_frames();
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  Frame frame;
  frame.dir = dir;
  frame.path = dir_path;
  if (frame.path.empty() || frame.path.back() != '/') frame.path.push_back('/');
  frame.depth = entry_.depth_;
  state_->frames.push_back(std::move(frame));
}

const WalkEntry* Walker::next() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return nullptr;
    entry_.path_ = root_;
    auto slash = root_.find_last_of('/');
    // A root like "/" or "a/" has no last component after the slash; keep the whole path.
    entry_.name_offset_ =
        (slash == std::string::npos || slash + 1 == root_.size()) ? 0 : slash + 1;
    entry_.relative_offset_ = root_.size();
    entry_.depth_ = 0;
    entry_.type_ = type_from_mode(st.st_mode);
    entry_.parent_fd_ = -1;
    entry_.is_root_ = true;
    entry_.stat_ = st;
    entry_.have_stat_ = true;
    descend_ = entry_.type_ == FileType::Directory;
    return &entry_;
  }
  if (descend_) push_pending_dir();

  auto& frames = state_->frames;
  while (!frames.empty()) {
    Frame& f = frames.back();
    std::string name;
    unsigned char d_type = DT_UNKNOWN;
    bool got = false;
    if (f.dir) {
      errno = 0;
      while (dirent* d = readdir(f.dir)) {
        std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        name.assign(n);
        d_type = d->d_type;
        got = true;
        break;
      }
    } else if (f.next_buffered < f.buffer.size()) {
      auto& b = f.buffer[f.next_buffered++];
      name = std::move(b.name);
      d_type = b.d_type;
      got = true;
    }
    if (!got) {
      if (f.dir) closedir(f.dir);
      frames.pop_back();
      continue;
    }

    entry_.path_.assign(f.path);
    entry_.name_offset_ = f.path.size();
    entry_.path_.append(name);
    // Every path below the root starts with the root folder's own frame path.
    entry_.relative_offset_ = frames.front().path.size();
    entry_.depth_ = f.depth + 1;
    entry_.parent_fd_ = f.fd();
    entry_.is_root_ = false;
    entry_.have_stat_ = false;
    switch (d_type) {
      case DT_REG: entry_.type_ = FileType::Regular; break;
      case DT_DIR: entry_.type_ = FileType::Directory; break;
      case DT_LNK: entry_.type_ = FileType::Symlink; break;
      case DT_UNKNOWN: {
        auto st = entry_.status();
        if (!st) continue;  // vanished or unreadable: skip it
        entry_.type_ = type_from_mode(st->st_mode);
        break;
      }
      default: entry_.type_ = FileType::Other; break;
    }
    descend_ = entry_.type_ == FileType::Directory;
    return &entry_;
  }
  return nullptr;
}

}  // namespace corvane
