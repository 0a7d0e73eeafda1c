/*
 * Checks a move before anything is copied. plan_moves gives each source a target named after its
 * last path component inside the destination. Sources that are gone or repeated are skipped, and
 * links, name clashes, existing targets and sources that hold the destination or another mount are
 * refused. A target already holding identical bytes is marked as copied. check_destination
 * resolves the destination folder and requires it to be in the trusted set. subfolder_names turns
 * record names into folder names that are unique ignoring ASCII case and have no reserved
 * characters.
 */
#include "reclaim/move_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "reclaim/mounts.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trusted_destinations.hpp"

namespace corvane {

namespace {

// The last component of a path as given: trailing separators and "." do not
// count, and ".." or the root has none.
std::optional<std::string> final_name(const std::string& path) {
  // Walks the parts between slashes, ignoring "." and empty parts. For example, "a/b/" gives "b",
  // "a/." gives "a", "/" gives nothing, and "a/.." gives nothing, because ".." is refused as a
  // last part.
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

// Whether `target` is a regular file (not a link) holding exactly the bytes
// of the regular file `source`.
bool same_bytes(const fs::path& source, const fs::path& target) {
  // Both files are read in 1 MiB chunks. fill keeps reading until a chunk is full or the file
  // ends, so short reads never put the two buffers out of step.
  UniqueFd a(open_for_reading_data(AT_FDCWD, source.c_str()));
  UniqueFd b(open_for_reading_data(AT_FDCWD, target.c_str()));
  if (!a || !b) return false;
  struct stat sa, sb;
  if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0) return false;
  // Both must be regular files of equal size before any byte is compared.
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> x(new char[kChunk]), y(new char[kChunk]);
  auto fill = [&](int fd, char* buffer) -> ssize_t {
    std::size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = ::read(fd, buffer + got, kChunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  for (;;) {
    const ssize_t n = fill(a.get(), x.get()), m = fill(b.get(), y.get());
    // A count that differs means one file ended first; a count of 0 from both means every chunk
    // matched.
    if (n < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(x.get(), y.get(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

}  // namespace

Result<std::vector<MoveItem>> plan_moves(const fs::path& destination,
                                         const std::vector<std::string>& sources) {
  std::vector<MoveItem> items;
  std::set<std::string> seen_sources;  // canonical forms, so equal text is the same file
  std::set<std::string> seen_names;
  for (const auto& p : sources) {
    const fs::path path(p);
    struct stat st;
    // Gone since the scan (or a link that points nowhere): nothing to move.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    auto own = stat_path(path, false);
    if (!own) return std::unexpected(own.error().prefixed("Cannot inspect " + path_text(p) + ": "));
    if (S_ISLNK(own->st_mode))
      return std::unexpected(Error{kRefused, "Refusing to move symlink " + path_text(p)});
    auto canonical = canonical_path(path);
    if (!canonical)
      return std::unexpected(canonical.error().prefixed("Cannot access " + path_text(p) + ": "));
    // A source already seen under another spelling (same canonical form) is skipped without an
    // error.
    if (!seen_sources.insert(canonical->native()).second) continue;
    auto name = final_name(p);
    if (!name)
      return std::unexpected(Error{kInvalidInput, "Source has no filename: " + path_text(p)});
    // Different sources with the same last name, such as "/a/x" and "/b/x", would meet at one
    // target, so the plan is refused.
    if (!seen_names.insert(*name).second)
      return std::unexpected(
          Error{kNameClash, "Destination would contain multiple items named " + path_text(*name)});
    fs::path target = destination / *name;
    const bool folder = S_ISDIR(own->st_mode);
    bool already_copied = false;
    // An existing target is accepted only when both are regular files with different device or
    // inode and equal bytes. Such an item is marked already copied; any other existing target
    // refuses the plan.
    if (path_exists(target)) {
      // Never the source itself (a hard link, or the same folder by another name).
      auto there = stat_path(target, false);
      already_copied = S_ISREG(own->st_mode) && there && S_ISREG(there->st_mode) &&
                       (there->st_dev != own->st_dev || there->st_ino != own->st_ino) &&
                       same_bytes(path, target);
      if (!already_copied)
        return std::unexpected(Error{EEXIST, "Destination already exists: " + path_text(target)});
    }
    if (same_path(destination, *canonical))
      return std::unexpected(
          Error{kInvalidInput, "Source and destination cannot be the same folder"});
    if (folder && path_starts_with(destination, *canonical))
      return std::unexpected(Error{
          kInvalidInput, "Destination cannot be inside source folder " + path_text(*canonical)});
    // Its copy and its removal would have to go into another volume.
    if (auto inside = folder ? mount_points_within(*canonical) : std::vector<fs::path>{};
        !inside.empty())
      return std::unexpected(Error{EXDEV, "Cannot move " + path_text(p) + ": " +
                                              path_text(inside.front()) +
                                              " is another mounted volume"});
    items.push_back({p, std::move(target), folder, already_copied});
  }
  return items;
}

Result<fs::path> canonical_destination(const fs::path& folder) {
  auto canonical = canonical_path(folder);
  if (!canonical)
    return std::unexpected(canonical.error().prefixed("Cannot access destination folder: "));
  auto st = stat_path(*canonical);
  if (!st || !S_ISDIR(st->st_mode))
    return std::unexpected(Error{kInvalidInput, "Destination must be a folder"});
  return canonical;
}

Result<fs::path> check_destination(const fs::path& folder, const TrustedMoveDestinations& trusted) {
  auto canonical = canonical_destination(folder);
  if (!canonical) return canonical;
  auto known = trusted.contains(*canonical);
  if (!known) return std::unexpected(known.error());
  if (!*known)
    return std::unexpected(Error{
        kRefused, "Choose the move destination with the app's folder picker before moving models"});
  return canonical;
}

// For example, "Llama" then "llama" gives "Llama" and "llama (2)", because names are compared in
// lower case.
std::vector<std::string> subfolder_names(const std::vector<std::string>& record_names) {
  std::vector<std::string> names;
  std::set<std::string> taken;  // folded to lower case
  const auto lower = [](std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  };
  for (const auto& record : record_names) {
    std::string name;
    for (const char c : record) {
      const auto u = static_cast<unsigned char>(c);
      const bool refused = u < 0x20 || u == 0x7f ||
                           std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
      name += refused ? '-' : c;
    }
    // Leading and trailing spaces and dots are trimmed; a name left empty becomes "model".
    const auto first = name.find_first_not_of(" .");
    const auto last = name.find_last_not_of(" .");
    name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    if (name.empty()) name = "model";
    // Room for " (n)" within the 255 bytes a name may have, cut at a character's start.
    if (name.size() > 240) {
      std::size_t cut = 240;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name.resize(cut);
    }
    std::string unique = name;
    // The suffix is added to the trimmed name, never to a previous try: "x (2)", "x (3)" and so on
    // until the lower-case form is free.
    for (int n = 2; !taken.insert(lower(unique)).second; ++n)
      unique = name + " (" + std::to_string(n) + ")";
    names.push_back(std::move(unique));
  }
  return names;
}

}  // namespace corvane
