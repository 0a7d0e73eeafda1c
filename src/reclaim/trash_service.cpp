#include "reclaim/trash_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"

namespace corvane::trash {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr std::size_t kNameMax = 255;
// Info files are a few lines; anything far larger is not one.
constexpr std::size_t kInfoMaxBytes = 64 * 1024;
constexpr int kMaxNameAttempts = 100000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string text(const fs::path& path) {
  return path_text(path);
}

std::string failure(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + text(path) + ": " + os_error_text(error);
}

// Creates one folder with the given mode; an existing one is fine.
int make_folder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return 0;
  return errno;
}

// A real folder (not a link) owned by this user.
bool is_own_folder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// A shared $topdir/.Trash may only be used when it is a real folder with the
// sticky bit, so that users cannot remove each other's trash folders.
bool is_usable_shared_trash(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

struct Mount {
  fs::path dir;
  std::string type;
};

std::vector<Mount> mounts() {
  std::vector<Mount> out;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (!table) return out;
  struct mntent entry;
  std::string buffer(16384, '\0');
  while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())))
    out.push_back({entry.mnt_dir, entry.mnt_type});
  ::endmntent(table);
  return out;
}

// Kernel and automount file systems never hold a user's trash; looking at an
// automount point would even mount it.
bool is_virtual(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",   "devtmpfs", "devpts",   "cgroup",    "cgroup2",     "securityfs",
      "debugfs", "tracefs", "pstore",   "bpf",      "mqueue",    "hugetlbfs",   "configfs",
      "fusectl", "autofs",  "nsfs",     "efivarfs", "selinuxfs", "binfmt_misc", "rpc_pipefs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

// The mount point that holds `path` (a path with its parent resolved).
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

std::string uid_text() {
  return std::to_string(::getuid());
}

struct TrashFolder {
  fs::path path;
  // The folder that relative original paths start from.
  fs::path top;
};

// Every trash folder of this user, home trash first, each once.
std::vector<TrashFolder> trash_folders() {
  std::vector<TrashFolder> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const fs::path& path, const fs::path& top, bool must_be_own) {
    struct stat st;
    // A volume trash must be the user's own real folder; the home trash may be a link.
    if (must_be_own ? ::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()
                    : ::stat(path.c_str(), &st) != 0)
      return;
    if (!S_ISDIR(st.st_mode)) return;
    if (seen.insert({st.st_dev, st.st_ino}).second) out.push_back({path, top});
  };
  if (auto home = home_trash_folder()) add(*home, home->parent_path(), false);
  const std::string uid = uid_text();
  std::set<std::string> done;
  for (const auto& m : mounts()) {
    if (is_virtual(m.type) || !done.insert(m.dir.native()).second) continue;
    const fs::path shared = m.dir / ".Trash";
    if (is_usable_shared_trash(shared)) add(shared / uid, m.dir, true);
    add(m.dir / (".Trash-" + uid), m.dir, true);
  }
  return out;
}

std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool has_parent_reference(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

std::optional<TrashItem> item_from(const TrashFolder& folder, const std::string& info_name,
                                   std::string_view content) {
  auto info = parse_info_file(content);
  if (!info) return std::nullopt;
  fs::path original = info->path;
  if (original.is_relative()) {
    if (has_parent_reference(original)) return std::nullopt;
    original = folder.top / original;
  }
  original = strip_trailing_separators(original.native());
  fs::path name = original.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return TrashItem{(folder.path / "info" / info_name).native(), name, original.parent_path(),
                   info->time_deleted};
}

// The content of a small regular file in an open folder.
std::optional<std::string> read_info_at(int dir_fd, const char* name, struct stat* status) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), status) != 0 || !S_ISREG(status->st_mode) ||
      static_cast<std::size_t>(status->st_size) > kInfoMaxBytes)
    return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kInfoMaxBytes) return std::nullopt;
  }
  return content;
}

bool is_info_name(std::string_view name) {
  return name.size() > kInfoSuffix.size() && ends_with(name, kInfoSuffix);
}

void append_items(const TrashFolder& folder, std::vector<TrashItem>& out) {
  DIR* dir = ::opendir((folder.path / "info").c_str());
  if (!dir) return;
  struct Found {
    TrashItem item;
    struct timespec written;
    std::string name;
  };
  std::vector<Found> found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!is_info_name(name) || e->d_type == DT_DIR) continue;
    struct stat st;
    auto content = read_info_at(::dirfd(dir), name.c_str(), &st);
    if (!content) continue;
    if (auto item = item_from(folder, name, *content))
      found.push_back({std::move(*item), st.st_mtim, name});
  }
  ::closedir(dir);
  // Oldest info file first, so that among items deleted in the same second
  // the one listed last is the one trashed last.
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return a.name < b.name;
  });
  for (auto& f : found) out.push_back(std::move(f.item));
}

// Disk space of a tree in bytes, as `du -B1` counts it.
std::uint64_t disk_usage(const fs::path& root) {
  std::uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> linked;
  Walker walker(root);
  while (const auto* e = walker.next()) {
    auto st = e->status();
    if (!st) continue;
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1 &&
        !linked.insert({st->st_dev, st->st_ino}).second)
      continue;
    total += static_cast<std::uint64_t>(st->st_blocks) * 512;
  }
  return total;
}

struct DirectorySize {
  std::uint64_t bytes;
  std::int64_t info_mtime;
};

// Keeps a trash folder's "directorysizes" cache, which file managers read to
// show the trash size without walking it, in step with a folder item that
// came or went. Only a cache that already exists is updated; a failed update
// costs the reader a recount, nothing more.
void update_directory_sizes(const fs::path& trash, const std::string& stored_name,
                            std::optional<DirectorySize> added) {
  static std::mutex mutex;
  const fs::path file = trash / "directorysizes";
  std::lock_guard lock(mutex);
  auto current = read_file(file);
  if (!current) return;
  std::string updated;
  std::size_t start = 0;
  while (start < current->size()) {
    std::size_t end = current->find('\n', start);
    if (end == std::string::npos) end = current->size();
    const std::string_view line = std::string_view(*current).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      auto name = percent_decode(line.substr(second + 1));
      if (name && *name == stored_name) continue;
    }
    updated.append(line);
    updated += '\n';
  }
  if (added)
    updated += std::to_string(added->bytes) + " " + std::to_string(added->info_mtime) + " " +
               percent_encode(stored_name) + "\n";
  if (updated != *current) (void)write_file_atomic(file, updated);
}

struct Destination {
  fs::path trash;
  // What the info file records: absolute in the home trash, relative to the
  // volume's top folder in a volume trash.
  fs::path recorded;
};

// The device of a folder, or of its nearest existing parent.
std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path.empty() || path == path.parent_path()) return std::nullopt;
    path = path.parent_path();
  }
}

std::expected<fs::path, std::string> prepare_home_trash(const fs::path& trash) {
  if (auto made = create_folders(trash.parent_path()); !made)
    return std::unexpected("cannot create the folder " + text(trash.parent_path()) + ": " +
                           made.error());
  if (int error = make_folder(trash, 0700))
    return std::unexpected(failure("cannot create the trash folder", trash, error));
  return trash;
}

std::expected<fs::path, std::string> prepare_volume_trash(const fs::path& top) {
  const std::string uid = uid_text();
  const fs::path shared = top / ".Trash";
  if (is_usable_shared_trash(shared)) {
    const fs::path own = shared / uid;
    if (make_folder(own, 0700) == 0 && is_own_folder(own)) return own;
  }
  const fs::path own = top / (".Trash-" + uid);
  if (int error = make_folder(own, 0700))
    return std::unexpected(failure("cannot create the trash folder", own, error));
  if (!is_own_folder(own))
    return std::unexpected("cannot use the trash folder " + text(own) +
                           ": it is not a folder owned by this user");
  return own;
}

std::expected<Destination, std::string> destination_for(const fs::path& target, dev_t device) {
  auto home = home_trash_folder();
  if (!home) return std::unexpected("cannot find the home trash folder");
  if (device_of(*home) == device) {
    auto trash = prepare_home_trash(*home);
    if (!trash) return std::unexpected(trash.error());
    return Destination{*trash, target};
  }
  auto top = mount_point_of(target);
  if (!top) return std::unexpected("cannot find the volume that holds " + text(target));
  auto trash = prepare_volume_trash(*top);
  if (!trash) return std::unexpected(trash.error());
  return Destination{*trash, target.lexically_relative(*top)};
}

// The name for the n-th attempt: the file's own name, then "name.2",
// "name.3", ..., shortened so that the info file's name still fits.
std::string candidate_name(const std::string& name, int attempt) {
  const std::string suffix = attempt == 1 ? "" : "." + std::to_string(attempt);
  const std::size_t room = kNameMax - kInfoSuffix.size() - suffix.size();
  std::string base = name.size() > room ? std::string(utf8_prefix(name, room)) : name;
  return base + suffix;
}

std::string format_date(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDThh:mm:ss" in local time (the older "YYYYMMDDThh:mm:ss" too);
// anything after the seconds is ignored.
std::optional<std::int64_t> parse_date(std::string_view s) {
  const bool dashed = s.size() >= 5 && s[4] == '-';
  const std::size_t t = dashed ? 10 : 8;
  auto year = digits(s, 0, 4);
  auto month = digits(s, dashed ? 5 : 4, 2);
  auto day = digits(s, dashed ? 8 : 6, 2);
  if (dashed && (s.size() < 8 || s[7] != '-')) return std::nullopt;
  if (s.size() < t + 9 || s[t] != 'T' || s[t + 3] != ':' || s[t + 6] != ':') return std::nullopt;
  auto hour = digits(s, t + 1, 2);
  auto minute = digits(s, t + 4, 2);
  auto second = digits(s, t + 7, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  struct tm local {};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes a file or a whole tree below an open folder, without following
// links. Folders the user may not write or enter are opened up first, as
// they are the user's own. Returns 0 or the first error number.
int remove_tree_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlink_error = errno;
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return unlink_error;
  if ((st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int first_error = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view child = e->d_name;
    if (child == "." || child == "..") continue;
    if (int error = remove_tree_at(::dirfd(dir), e->d_name); error && !first_error)
      first_error = error;
  }
  ::closedir(dir);
  if (first_error) return first_error;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

struct StoredPaths {
  fs::path trash;
  fs::path info;
  std::string stored_name;
  fs::path stored;
};

std::expected<StoredPaths, std::string> stored_paths(const TrashItem& item) {
  const fs::path info(item.id);
  const std::string info_name = info.filename().native();
  if (!is_info_name(info_name)) return std::unexpected(text(info) + " is not a trash info file");
  StoredPaths out;
  out.info = info;
  out.trash = info.parent_path().parent_path();
  out.stored_name = info_name.substr(0, info_name.size() - kInfoSuffix.size());
  out.stored = out.trash / "files" / out.stored_name;
  return out;
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / "Trash";
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local/share/Trash";
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-_.!~*'()/").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int high = hex_value(in[i + 1]);
    const int low = hex_value(in[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string info_file_text(const fs::path& original, std::time_t deleted) {
  return "[Trash Info]\nPath=" + percent_encode(original.native()) +
         "\nDeletionDate=" + format_date(deleted) + "\n";
}

std::optional<InfoFile> parse_info_file(std::string_view content) {
  std::optional<std::string> path;
  std::optional<std::int64_t> deleted;
  bool first = true;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "[Trash Info]") return std::nullopt;
      first = false;
      continue;
    }
    if (starts_with(line, "[")) break;  // another group
    // The first occurrence of each key counts.
    if (!path && starts_with(line, "Path=")) {
      path = percent_decode(line.substr(5));
      if (!path) return std::nullopt;
    } else if (!deleted && starts_with(line, "DeletionDate=")) {
      deleted = parse_date(line.substr(13));
      if (!deleted) return std::nullopt;
    }
  }
  if (!path || path->empty() || !deleted) return std::nullopt;
  return InfoFile{fs::path(*path), *deleted};
}

std::vector<TrashItem> list_items() {
  std::vector<TrashItem> items;
  for (const auto& folder : trash_folders()) append_items(folder, items);
  return items;
}

std::optional<TrashItem> read_item(std::string_view id) {
  const fs::path info(id);
  const std::string info_name = info.filename().native();
  if (!is_info_name(info_name)) return std::nullopt;
  for (const auto& folder : trash_folders()) {
    const fs::path info_folder = folder.path / "info";
    if ((info_folder / info_name).native() != id) continue;
    Fd dir(::open(info_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    struct stat st;
    auto content = read_info_at(dir.get(), info_name.c_str(), &st);
    if (!content) return std::nullopt;
    return item_from(folder, info_name, *content);
  }
  return std::nullopt;
}

std::expected<TrashItem, std::string> move_to_trash(const fs::path& path) {
  if (path.empty()) return std::unexpected("cannot trash an empty path");
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(failure("cannot locate", path, ec.value()));
  absolute = strip_trailing_separators(absolute.native());
  fs::path name = absolute.filename();
  fs::path parent = absolute.parent_path();
  if (name == "." || name == "..") {
    auto resolved = canonical_path(absolute);
    if (!resolved) return std::unexpected("cannot locate " + text(path) + ": " + resolved.error());
    name = resolved->filename();
    parent = resolved->parent_path();
  }
  if (name.empty()) return std::unexpected("cannot trash the root folder");
  // The parent is resolved so that the recorded place and the volume's top
  // folder are those of the real folder; the item itself stays unresolved,
  // so a link is trashed as a link.
  auto real_parent = canonical_path(parent);
  if (!real_parent)
    return std::unexpected("cannot locate the folder of " + text(path) + ": " +
                           real_parent.error());
  const fs::path target = *real_parent / name;

  struct stat st;
  if (::lstat(target.c_str(), &st) != 0)
    return std::unexpected(failure("cannot examine", target, errno));
  auto destination = destination_for(target, st.st_dev);
  if (!destination) return std::unexpected(destination.error());
  const fs::path& trash = destination->trash;
  const fs::path files = trash / "files";
  const fs::path info = trash / "info";
  for (const auto& folder : {files, info})
    if (int error = make_folder(folder, 0700))
      return std::unexpected(failure("cannot create the trash folder", folder, error));
  Fd info_dir(::open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (info_dir.get() < 0)
    return std::unexpected(failure("cannot open the trash folder", info, errno));

  const std::time_t now = std::time(nullptr);
  const std::string info_text = info_file_text(destination->recorded, now);
  const std::string& own_name = name.native();
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string stored_name = candidate_name(own_name, attempt);
    const std::string info_name = stored_name + std::string(kInfoSuffix);
    // The info file comes first, created exclusively: it reserves the name
    // against every other program trashing at the same time.
    Fd fd(::openat(info_dir.get(), info_name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(failure("cannot create an info file in", info, errno));
    }
    struct stat written {};
    const bool ok = write_all(fd.get(), info_text) && ::fsync(fd.get()) == 0 &&
                    ::fstat(fd.get(), &written) == 0 && fd.close();
    if (!ok) {
      const int error = errno;
      ::unlinkat(info_dir.get(), info_name.c_str(), 0);
      return std::unexpected(failure("cannot write the info file", info / info_name, error));
    }
    const fs::path stored = files / stored_name;
    const int error = rename_no_replace(target, stored);
    if (error) {
      ::unlinkat(info_dir.get(), info_name.c_str(), 0);
      if (error == EEXIST) continue;  // a stored file without its info file
      return std::unexpected("cannot move " + text(target) + " into the trash folder " +
                             text(trash) + ": " + os_error_text(error));
    }
    if (S_ISDIR(st.st_mode))
      update_directory_sizes(trash, stored_name,
                             DirectorySize{disk_usage(stored), written.st_mtim.tv_sec});
    return TrashItem{(info / info_name).native(), name, *real_parent,
                     static_cast<std::int64_t>(now)};
  }
  return std::unexpected("cannot find a free name for " + text(target) + " in the trash folder " +
                         text(trash));
}

std::expected<void, std::string> restore_item(const TrashItem& item) {
  auto paths = stored_paths(item);
  if (!paths) return std::unexpected(paths.error());
  struct stat st;
  if (::lstat(paths->stored.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::unexpected("the trashed item " + text(paths->stored) +
                             " is missing from the trash");
    return std::unexpected(failure("cannot examine", paths->stored, errno));
  }
  const fs::path destination = item.original_location();
  if (auto made = create_folders(destination.parent_path()); !made)
    return std::unexpected("cannot create the folder " + text(destination.parent_path()) + ": " +
                           made.error());
  if (int error = rename_no_replace(paths->stored, destination)) {
    if (error == EEXIST) return std::unexpected(text(destination) + " already exists");
    return std::unexpected("cannot move " + text(paths->stored) + " back to " + text(destination) +
                           ": " + os_error_text(error));
  }
  if (::unlink(paths->info.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("restored " + text(destination) + ", but cannot remove the info file " +
                           text(paths->info) + ": " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) update_directory_sizes(paths->trash, paths->stored_name, std::nullopt);
  return {};
}

std::expected<void, std::string> purge_item(const TrashItem& item) {
  auto paths = stored_paths(item);
  if (!paths) return std::unexpected(paths.error());
  struct stat st;
  bool was_folder = false;
  if (::lstat(paths->stored.c_str(), &st) == 0) {
    was_folder = S_ISDIR(st.st_mode);
    if (int error = remove_tree_at(AT_FDCWD, paths->stored.c_str()))
      return std::unexpected(failure("cannot delete", paths->stored, error));
  } else if (errno != ENOENT) {
    return std::unexpected(failure("cannot examine", paths->stored, errno));
  }
  if (::unlink(paths->info.c_str()) != 0)
    return std::unexpected(failure("cannot remove the info file", paths->info, errno));
  if (was_folder) update_directory_sizes(paths->trash, paths->stored_name, std::nullopt);
  return {};
}

}  // namespace corvane::trash
