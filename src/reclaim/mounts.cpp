/*
 * Reads this process's mount table from /proc/self/mountinfo, parses each line into a Mount (mount
 * point, file system type, kernel mount id), and answers questions from it: which mount holds a
 * path, which mount points lie at or below a path, whether a type is virtual or remote, and which
 * device holds a path or its nearest existing parent.
 */
#include "reclaim/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "core/app_files.hpp"
#include "core/toolkit.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The table of a machine with thousands of mounts (containers) still fits.
constexpr std::size_t kMountTableLimit = std::size_t{16} << 20;

// The kernel writes space, tab, newline and backslash in paths as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash is decoded only when three more characters follow it and all are octal digits;
    // any other backslash is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [&](std::size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        // For example, "\040" gives (0<<6)|(4<<3)|0 = 32, a space.
        out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Splits on runs of spaces, so repeated spaces never produce empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// A line reads: id parent major:minor root mount-point options [optional
// fields...] - type source super-options
std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line with no newline is still parsed.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto fields = fields_of(line);
    // Fewer than seven fields cannot hold the six fixed fields plus the "-" separator.
    if (fields.size() < 7) continue;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
    if (ec != std::errc{} || end != fields[0].data() + fields[0].size()) continue;
    // Optional fields vary in number, so the separator is searched for from field 6 on; the field
    // after it is the type, and the source and super-options are dropped.
    auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    if (separator == fields.end() || separator + 1 == fields.end()) continue;
    std::string dir = unescape(fields[4]);
    // A mount point that is not absolute is left out.
    if (dir.empty() || dir.front() != '/') continue;
    out.push_back({std::move(dir), unescape(*(separator + 1)), id});
  }
  return out;
}

std::vector<Mount> mounts() {
  auto text = read_small_file(AT_FDCWD, "/proc/self/mountinfo",
                              {.max_bytes = kMountTableLimit, .follow_links = true});
  // An unreadable table gives no mounts, so the lookups below find nothing.
  if (!text) return {};
  return parse_mountinfo(*text);
}

// Looking at an automount point would even mount it.
bool is_virtual_file_system(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",   "devtmpfs", "devpts",   "cgroup",    "cgroup2",     "securityfs",
      "debugfs", "tracefs", "pstore",   "bpf",      "mqueue",    "hugetlbfs",   "configfs",
      "fusectl", "autofs",  "nsfs",     "efivarfs", "selinuxfs", "binfmt_misc", "rpc_pipefs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

bool is_remote_file_system(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "fuse", "fuseblk", "cifs",  "smb3",      "smbfs",  "9p",   "sshfs", "ncpfs",    "afs",
      "ceph", "coda",    "davfs", "glusterfs", "lustre", "gfs2", "ocfs2", "orangefs", "virtiofs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes) || type.starts_with("fuse.") ||
         type.starts_with("nfs");
}

std::optional<fs::path> mount_point_of(const fs::path& path) {
  std::optional<fs::path> best;
  std::size_t best_length = 0;
  for (const auto& m : mounts()) {
    if (!path_starts_with(path, m.dir)) continue;
    const std::size_t length = path_key(m.dir).size();
    // The longest matching mount point wins: for /home/u/x with / and /home mounted, /home. With
    // ">=", a later entry of equal length replaces an earlier one.
    if (!best || length >= best_length) {
      best = m.dir;
      best_length = length;
    }
  }
  return best;
}

std::vector<fs::path> mount_points_within(const fs::path& path, const std::vector<Mount>& table) {
  std::vector<fs::path> out;
  for (const auto& m : table)
    if (path_starts_with(m.dir, path) &&
        std::ranges::none_of(out, [&](const fs::path& seen) { return same_path(seen, m.dir); }))
      out.push_back(m.dir);
  return out;
}

std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    // The loop stops at the root, whose parent is itself, or at an empty path.
    if (path.empty() || path == path.parent_path()) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace corvane
