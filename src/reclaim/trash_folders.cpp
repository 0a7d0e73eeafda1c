#include "reclaim/trash_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/mounts.hpp"

namespace corvane::trash {

namespace {

namespace fs = std::filesystem;

Error cannot_create(const fs::path& folder, int error) {
  return {error,
          "cannot create the trash folder " + path_text(folder) + ": " + os_error_text(error)};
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

std::string uid_text() {
  return std::to_string(::getuid());
}

Result<fs::path> prepare_home_trash(const fs::path& trash) {
  if (auto made = create_folders(trash.parent_path()); !made)
    return std::unexpected(
        made.error().prefixed("cannot create the folder " + path_text(trash.parent_path()) + ": "));
  if (int error = make_folder(trash, 0700)) return std::unexpected(cannot_create(trash, error));
  return trash;
}

Result<fs::path> prepare_volume_trash(const fs::path& top) {
  const std::string uid = uid_text();
  const fs::path shared = top / ".Trash";
  if (is_usable_shared_trash(shared)) {
    const fs::path own = shared / uid;
    if (make_folder(own, 0700) == 0 && is_own_folder(own)) return own;
  }
  const fs::path own = top / (".Trash-" + uid);
  if (int error = make_folder(own, 0700)) return std::unexpected(cannot_create(own, error));
  if (!is_own_folder(own))
    return std::unexpected(Error{kRefused, "cannot use the trash folder " + path_text(own) +
                                               ": it is not a folder owned by this user"});
  return own;
}

Result<Destination> trash_for(const fs::path& target, dev_t device) {
  auto home = home_trash_folder();
  if (!home) return std::unexpected(Error{kNotFound, "cannot find the home trash folder"});
  if (device_of(*home) == device) {
    auto trash = prepare_home_trash(*home);
    if (!trash) return std::unexpected(trash.error());
    return Destination{*trash, target};
  }
  auto top = mount_point_of(target);
  if (!top)
    return std::unexpected(
        Error{kNotFound, "cannot find the volume that holds " + path_text(target)});
  auto trash = prepare_volume_trash(*top);
  if (!trash) return std::unexpected(trash.error());
  return Destination{*trash, target.lexically_relative(*top)};
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return fs::path(data) / "Trash";
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local/share/Trash";
}

namespace {

// Trash folders of the home and of the mounts `wanted` picks, each once.
template <class Wanted>
std::vector<TrashFolder> folders_of(const std::vector<Mount>& table, Wanted wanted) {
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
  for (const auto& m : table) {
    if (is_virtual_file_system(m.type) || !wanted(m) || !done.insert(m.dir.native()).second)
      continue;
    const fs::path shared = m.dir / ".Trash";
    if (is_usable_shared_trash(shared)) add(shared / uid, m.dir, true);
    add(m.dir / (".Trash-" + uid), m.dir, true);
  }
  return out;
}

}  // namespace

std::vector<TrashFolder> trash_folders() {
  return folders_of(mounts(), [](const Mount& m) { return !is_remote_file_system(m.type); });
}

std::vector<TrashFolder> trash_folders_holding(const std::vector<fs::path>& paths,
                                               const std::vector<Mount>& table) {
  // Each path's own mount: the longest mount point it starts with.
  std::set<std::string> holding;
  for (const auto& path : paths) {
    const Mount* best = nullptr;
    for (const auto& m : table)
      if (path_starts_with(path, m.dir) &&
          (!best || path_key(m.dir).size() >= path_key(best->dir).size()))
        best = &m;
    if (best) holding.insert(path_key(best->dir));
  }
  return folders_of(table, [&](const Mount& m) { return holding.contains(path_key(m.dir)); });
}

Result<Destination> destination_for(const fs::path& target, dev_t device) {
  auto destination = trash_for(target, device);
  if (!destination) return destination;
  for (const char* part : {"files", "info"}) {
    const fs::path folder = destination->trash / part;
    if (int error = make_folder(folder, 0700)) return std::unexpected(cannot_create(folder, error));
  }
  return destination;
}

}  // namespace corvane::trash
