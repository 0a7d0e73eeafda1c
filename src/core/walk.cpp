#include "core/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace corvane {

namespace {

// Folders held open at once; deeper trees fall back to full paths.
constexpr std::size_t kMaxOpenFolders = 48;
// One getdents64 call fills this much: a few hundred names, so most folders
// are read in one call plus the call that reports the end.
constexpr std::size_t kListingBytes = 32 * 1024;

// The kernel's record for one name, as getdents64 writes it.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

FileType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// One folder being listed. Its names are read straight from the kernel's
// records in `listing`; nothing is copied per entry.
struct Frame {
  int fd = -1;                // open folder, or -1 once its listing was read whole and closed
  std::vector<char> listing;  // raw records; [pos, end) not yet returned
  std::size_t pos = 0;
  std::size_t end = 0;
  bool at_end = false;        // the kernel reported the end of the listing
  std::string path;           // folder path with a trailing "/"
  int depth = 0;              // depth of the folder itself
  unsigned serial = 0;        // tells apart frames that reuse a slot

  // Reads the next batch of records after the ones in [pos, end); false at the end.
  bool refill() {
    if (at_end || fd < 0) return false;
    if (listing.size() < kListingBytes) listing.resize(kListingBytes);
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, listing.data(), listing.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end, or a folder that stopped being readable: its remaining
        // entries cannot be read and are skipped.
        at_end = true;
        pos = end = 0;
        return false;
      }
      pos = 0;
      end = static_cast<std::size_t>(n);
      return true;
    }
  }

  // Reads the rest of the listing into memory and closes the folder.
  void read_rest_and_close() {
    std::vector<char> rest(listing.begin() + static_cast<std::ptrdiff_t>(pos),
                           listing.begin() + static_cast<std::ptrdiff_t>(end));
    while (refill()) rest.insert(rest.end(), listing.begin(), listing.begin() + static_cast<std::ptrdiff_t>(end));
    ::close(fd);
    fd = -1;
    listing = std::move(rest);
    pos = 0;
    end = listing.size();
    at_end = true;
  }

  // The next record other than "." and "..", or nullptr when none is left.
  const LinuxDirent64* next_record() {
    for (;;) {
      if (pos >= end && !refill()) return nullptr;
      auto* d = reinterpret_cast<const LinuxDirent64*>(listing.data() + pos);
      pos += d->d_reclen;
      if (!is_dot_or_dot_dot(d->d_name)) return d;
    }
  }
};

struct Walker::State {
  std::vector<Frame> frames;
  std::vector<std::vector<char>> spare_listings;  // buffers of closed frames, reused
  std::size_t open_frames = 0;
  unsigned next_serial = 1;
  unsigned entry_frame_serial = 0;  // frame whose folder path entry_.path_ starts with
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
    // The name is the tail of the path, so it is already NUL-terminated.
    rc = ::fstatat(parent_fd_, path_.c_str() + name_offset_, &stat_, AT_SYMLINK_NOFOLLOW);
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
    if (f.fd >= 0) ::close(f.fd);
}

void Walker::limit_open_frames() {
  if (state_->open_frames < kMaxOpenFolders) return;
  // Read the oldest open listing to its end and close it; its remaining
  // entries are then served from memory and reached by full path.
  for (auto& f : state_->frames) {
    if (f.fd < 0) continue;
    f.read_rest_and_close();
    --state_->open_frames;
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
    fd = ::openat(entry_.parent_fd_, dir_path.c_str() + entry_.name_offset_,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return;
  limit_open_frames();
  State& s = *state_;
  Frame& frame = s.frames.emplace_back();
  frame.fd = fd;
  if (!s.spare_listings.empty()) {
    frame.listing = std::move(s.spare_listings.back());
    s.spare_listings.pop_back();
  }
  frame.path = dir_path;
  if (frame.path.empty() || frame.path.back() != '/') frame.path.push_back('/');
  frame.depth = entry_.depth_;
  frame.serial = s.next_serial++;
  ++s.open_frames;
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

  State& s = *state_;
  while (!s.frames.empty()) {
    Frame& f = s.frames.back();
    const LinuxDirent64* d = f.next_record();
    if (!d) {
      if (f.fd >= 0) {
        ::close(f.fd);
        --s.open_frames;
      }
      if (f.listing.size() == kListingBytes) s.spare_listings.push_back(std::move(f.listing));
      s.frames.pop_back();
      continue;
    }

    // Siblings share the folder part of the path: only the name changes.
    if (s.entry_frame_serial == f.serial) {
      entry_.path_.resize(f.path.size());
    } else {
      entry_.path_.assign(f.path);
      s.entry_frame_serial = f.serial;
    }
    entry_.path_.append(d->d_name);
    entry_.name_offset_ = f.path.size();
    // Every path below the root starts with the root folder's own frame path.
    entry_.relative_offset_ = s.frames.front().path.size();
    entry_.depth_ = f.depth + 1;
    entry_.parent_fd_ = f.fd;
    entry_.is_root_ = false;
    entry_.have_stat_ = false;
    switch (d->d_type) {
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
