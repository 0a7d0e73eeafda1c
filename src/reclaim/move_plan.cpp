#include "reclaim/move_plan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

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

}  // namespace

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
    // Its copy and its removal would have to go into another volume.
    if (auto inside = folder ? mount_points_within(*canonical) : std::vector<fs::path>{};
        !inside.empty())
      return std::unexpected("Cannot move " + path_text(p) + ": " + path_text(inside.front()) +
                             " is another mounted volume");
    items.push_back({p, std::move(target), folder});
  }
  return items;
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

}  // namespace corvane
