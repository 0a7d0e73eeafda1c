/*
 * Moves files into the freedesktop trash folders, lists what those folders hold, and restores or
 * deletes items. Listing reads each info folder, turns every parsable info file into a TrashItem
 * whose id is that info file's full path, and orders the items by the info file's modification
 * time. Trashing has two phases. plan_move_to_trash resolves the parent, refuses folders with
 * mounts inside, picks the destination and a free name through pick_free_name. carry_out then
 * creates the info file exclusively before renaming the item into files/, and move_to_trash
 * retries with a fresh name on EEXIST.
 */
#include "reclaim/trash_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/tree.hpp"
#include "reclaim/mounts.hpp"

namespace corvane::trash {

namespace {

namespace fs = std::filesystem;

// Longest file name allowed; the info file name, the longer of the two names an item takes, must
// fit within it.
constexpr std::size_t kNameMax = 255;
// Bounds both the numbered names tried in one folder and the retries in move_to_trash.
constexpr int kMaxNameAttempts = 100000;

std::string text(const fs::path& path) {
  return path_text(path);
}

// Builds an Error that carries the errno value as its code, with a message made of `what`, the
// path and the system's text for the error.
Error failure(std::string_view what, const fs::path& path, int error) {
  return {error, std::string(what) + " " + text(path) + ": " + os_error_text(error)};
}

// A lone "/" is kept: "/a/b//" becomes "/a/b" and "/" stays "/". Without this, filename() of
// "dir/" would be empty.
std::string strip_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// True when any component is exactly "..", as in "a/../b". Such a relative recorded path could
// climb out of the volume's top folder, so item_from rejects it.
bool has_parent_reference(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

// Gives nothing when the content does not parse, when a relative path holds "..", or when the last
// name is empty, "." or "..". A relative path is joined to folder.top. For example, top "/mnt/usb"
// and recorded "docs/a.txt" give name "a.txt" and parent "/mnt/usb/docs".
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

// A missing or unopenable info folder adds nothing. Unreadable or unparsable info files are
// skipped one by one, so a single bad file does not stop the listing.
void append_items(const TrashFolder& folder, std::vector<TrashItem>& out) {
  DirPtr dir(::opendir((folder.path / "info").c_str()));
  if (!dir) return;
  struct Found {
    TrashItem item;
    struct timespec written;
    std::string name;
  };
  std::vector<Found> found;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (!is_info_name(name) || e->d_type == DT_DIR) continue;
    struct stat st;
    // Read relative to the open directory. The stat it fills supplies the modification time used
    // for ordering below.
    auto content = read_info_at(::dirfd(dir.get()), name.c_str(), &st);
    if (!content) continue;
    if (auto item = item_from(folder, name, *content))
      found.push_back({std::move(*item), st.st_mtim, name});
  }
  dir.reset();
  // Oldest info file first, so that among items deleted in the same second
  // the one listed last is the one trashed last.
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    // Equal times fall back to the info file name, so the order is the same on every listing.
    return a.name < b.name;
  });
  for (auto& f : found) out.push_back(std::move(f.item));
}

// The name for the n-th attempt: the file's own name, then "name.2",
// "name.3", ..., shortened so that the info file's name still fits.
std::string candidate_name(const std::string& name, int attempt) {
  // For example, "photo.jpg" gives "photo.jpg" on attempt 1 and "photo.jpg.3" on attempt 3. For a
  // 300-byte name on attempt 2, room is 255 minus the info suffix minus 2, and utf8_prefix cuts
  // the base without splitting a character.
  const std::string suffix = attempt == 1 ? "" : "." + std::to_string(attempt);
  const std::size_t room = kNameMax - kInfoSuffix.size() - suffix.size();
  std::string base = name.size() > room ? std::string(utf8_prefix(name, room)) : name;
  return base + suffix;
}

// The trash folder, the info file, the stored name and the stored file under files/, all derived
// from a single info path.
struct StoredPaths {
  fs::path trash;
  fs::path info;
  std::string stored_name;
  fs::path stored;
};

// Everything comes from the id alone. The trash folder is two levels above the info file, and the
// stored name is the info name without its suffix. For example, ".../Trash/info/a.txt.trashinfo"
// gives trash ".../Trash" and stored ".../Trash/files/a.txt".
Result<StoredPaths> stored_paths(const TrashItem& item) {
  const fs::path info(item.id);
  const std::string info_name = info.filename().native();
  if (!is_info_name(info_name))
    return std::unexpected(Error{kInvalidInput, text(info) + " is not a trash info file"});
  StoredPaths out;
  out.info = info;
  out.trash = info.parent_path().parent_path();
  out.stored_name = info_name.substr(0, info_name.size() - kInfoSuffix.size());
  out.stored = out.trash / "files" / out.stored_name;
  return out;
}

// Why a folder may not go to the trash or be deleted whole: a volume is
// mounted on it or somewhere inside it (`path` has its parent resolved).
std::optional<std::string> mount_inside(const fs::path& path) {
  // Only the first mount point returned is named. The message differs when that mount point is the
  // folder itself.
  auto inside = mount_points_within(path);
  if (inside.empty()) return std::nullopt;
  if (same_path(inside.front(), path)) return text(path) + " is another mounted volume";
  return text(inside.front()) + " inside it is another mounted volume";
}

}  // namespace

// Items are ordered oldest first within each trash folder, but the folders' lists are simply
// appended one after another.
std::vector<TrashItem> list_items() {
  std::vector<TrashItem> items;
  for (const auto& folder : trash_folders()) append_items(folder, items);
  return items;
}

std::vector<TrashItem> list_items_in(const TrashFolder& folder) {
  std::vector<TrashItem> items;
  append_items(folder, items);
  return items;
}

// Only trash folders on the volumes holding `paths` are read, judged against the mount table as it
// is now.
std::vector<TrashItem> list_items_holding(const std::vector<fs::path>& paths) {
  std::vector<TrashItem> items;
  for (const auto& folder : trash_folders_holding(paths, mounts())) append_items(folder, items);
  return items;
}

// Nothing comes back when the info file cannot be opened, read or parsed.
std::optional<TrashItem> read_item(std::string_view id) {
  const fs::path info(id);
  const std::string info_name = info.filename().native();
  if (!is_info_name(info_name)) return std::nullopt;
  // Only the trash folder of the item's own volume is looked at.
  for (const auto& folder : trash_folders_holding({info}, mounts())) {
    const fs::path info_folder = folder.path / "info";
    // The id must equal the info path exactly as built here. An id spelled differently, such as
    // with "//", or one naming an info file elsewhere, matches no folder.
    if ((info_folder / info_name).native() != id) continue;
    UniqueFd dir(::open(info_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    struct stat st;
    auto content = read_info_at(dir.get(), info_name.c_str(), &st);
    if (!content) return std::nullopt;
    return item_from(folder, info_name, *content);
  }
  return std::nullopt;
}

std::string PlannedMove::id() const {
  return (trash / "info" / (stored_name + std::string(kInfoSuffix))).native();
}

// Both folders are opened once and every candidate is checked with fstatat relative to them. Any
// fstatat error other than ENOENT, such as EACCES, counts the name as used, so a name that cannot
// be checked is never picked. `taken` holds ids already reserved by other planned moves that are
// not yet written.
Result<void> pick_free_name(PlannedMove& plan, const std::unordered_set<std::string>& taken) {
  const fs::path info = plan.trash / "info";
  UniqueFd info_dir(::open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!info_dir) return std::unexpected(failure("cannot open the trash folder", info, errno));
  const fs::path files = plan.trash / "files";
  UniqueFd files_dir(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files_dir) return std::unexpected(failure("cannot open the trash folder", files, errno));
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string stored_name = candidate_name(plan.name.native(), attempt);
    const std::string info_name = stored_name + std::string(kInfoSuffix);
    struct stat st;
    // A name is free when neither its info file nor its stored file exists
    // (a stored file without its info file is some other program's half-done work).
    if (::fstatat(info_dir.get(), info_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      continue;
    if (::fstatat(files_dir.get(), stored_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      continue;
    // `taken` holds full info file paths, so the candidate is compared in that same form.
    if (taken.contains((info / info_name).native())) continue;
    plan.stored_name = stored_name;
    return {};
  }
  return std::unexpected(Error{EEXIST, "cannot find a free name for " + text(plan.target) +
                                           " in the trash folder " + text(plan.trash)});
}

// No stat is requested because the time comes from the info text itself.
std::optional<RecordedPlace> read_place_at(const TrashFolder& folder, int info_dir,
                                           const std::string& info_name) {
  if (!is_info_name(info_name)) return std::nullopt;
  auto content = read_info_at(info_dir, info_name.c_str(), nullptr);
  if (!content) return std::nullopt;
  auto info = parse_info_text(*content);
  if (!info) return std::nullopt;
  std::string& path = info->first;
  // An absolute path with no empty, "." or ".." part and no trailing
  // separator is its own original location; any other takes the long way.
  const bool plain =
      path.front() == '/' && path.size() > 1 && path.back() != '/' &&
      path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
      path.find("/../") == std::string::npos && !path.ends_with("/.") && !path.ends_with("/..");
  // For example, "/home/u/a.txt" is returned as written. "docs/a" or "/home/u/d/" go through
  // item_from, which joins the path to the volume's top folder, strips separators and rejects
  // "..".
  if (plain) return RecordedPlace{std::move(path), info->second};
  auto item = item_from(folder, info_name, *content);
  if (!item) return std::nullopt;
  return RecordedPlace{item->original_location().native(), item->time_deleted};
}

// Steps in order: make the path absolute, strip trailing separators, resolve a final "." or "..",
// refuse the root, resolve the parent, lstat the target, refuse folders with mounts inside, choose
// the destination by device, and pick a free name.
Result<PlannedMove> plan_move_to_trash(const fs::path& path,
                                       const std::unordered_set<std::string>& taken) {
  if (path.empty()) return std::unexpected(Error{kInvalidInput, "cannot trash an empty path"});
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(failure("cannot locate", path, ec.value()));
  absolute = strip_trailing_separators(absolute.native());
  fs::path name = absolute.filename();
  fs::path parent = absolute.parent_path();
  // A final "." or ".." has no name of its own, so the whole path is resolved. For example,
  // "/tmp/x/.." becomes "/tmp", giving name "tmp" and parent "/".
  if (name == "." || name == "..") {
    auto resolved = canonical_path(absolute);
    if (!resolved)
      return std::unexpected(resolved.error().prefixed("cannot locate " + text(path) + ": "));
    name = resolved->filename();
    parent = resolved->parent_path();
  }
  // Reached for "/" itself, or for a path such as "/.." that resolves to it.
  if (name.empty()) return std::unexpected(Error{kRefused, "cannot trash the root folder"});
  // The parent is resolved so that the recorded place and the volume's top
  // folder are those of the real folder; the item itself stays unresolved,
  // so a link is trashed as a link.
  auto real_parent = canonical_path(parent);
  if (!real_parent)
    return std::unexpected(
        real_parent.error().prefixed("cannot locate the folder of " + text(path) + ": "));
  PlannedMove plan;
  plan.target = *real_parent / name;
  plan.name = name;
  plan.real_parent = *real_parent;
  // lstat examines a final link itself. The status is kept so that carry_out can check the target
  // is still the same file.
  if (::lstat(plan.target.c_str(), &plan.status) != 0)
    return std::unexpected(failure("cannot examine", plan.target, errno));
  // Its later deletion would have to go into the other volume.
  if (S_ISDIR(plan.status.st_mode)) {
    if (auto mounted = mount_inside(plan.target)) return std::unexpected(*mounted);
  }
  // The destination is chosen by the target's device number and supplies both the trash folder and
  // the path to record.
  auto destination = destination_for(plan.target, plan.status.st_dev);
  if (!destination) return std::unexpected(destination.error());
  plan.trash = destination->trash;
  plan.recorded = destination->recorded;
  if (auto named = pick_free_name(plan, taken); !named) return std::unexpected(named.error());
  return plan;
}

// Device, inode and file type are compared with the plan before anything is written. Any
// difference refuses with kRefused and changes nothing.
Result<TrashItem> carry_out(const PlannedMove& plan) {
  const fs::path info = plan.trash / "info";
  UniqueFd info_dir(::open(info.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!info_dir) return std::unexpected(failure("cannot open the trash folder", info, errno));
  struct stat now_st;
  if (::lstat(plan.target.c_str(), &now_st) != 0)
    return std::unexpected(failure("cannot examine", plan.target, errno));
  if (now_st.st_dev != plan.status.st_dev || now_st.st_ino != plan.status.st_ino ||
      (now_st.st_mode & S_IFMT) != (plan.status.st_mode & S_IFMT))
    return std::unexpected(
        Error{kRefused, text(plan.target) + " changed while it was being trashed; not touched"});
  // The deletion time is taken here, when the move happens, not when it was planned.
  const std::time_t now = std::time(nullptr);
  const std::string info_name = plan.stored_name + std::string(kInfoSuffix);
  // The info file comes first, created exclusively: it reserves the name
  // against every other program trashing at the same time.
  UniqueFd fd(::openat(info_dir.get(), info_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int error = errno;
    return std::unexpected(Error{
        error, error == EEXIST ? "the name " + info_name + " was taken meanwhile"
                               : failure("cannot create an info file in", info, error).message});
  }
  struct stat written {};
  // A failed write removes the new info file, so no info file is left without its item.
  if (int error = write_new_file(std::move(fd), info_file_text(plan.recorded, now), &written)) {
    ::unlinkat(info_dir.get(), info_name.c_str(), 0);
    return std::unexpected(failure("cannot write the info file", info / info_name, error));
  }
  step_reached();
  const fs::path stored = plan.trash / "files" / plan.stored_name;
  // rename_no_replace never overwrites. EEXIST means a stored file holds the name without an info
  // file. The info file is removed and EEXIST returned, so that move_to_trash picks another name.
  if (const int error = rename_no_replace(plan.target, stored)) {
    ::unlinkat(info_dir.get(), info_name.c_str(), 0);
    if (error == EEXIST)  // a stored file without its info file
      return std::unexpected(
          Error{EEXIST, "the name " + plan.stored_name + " was taken meanwhile"});
    return std::unexpected(Error{error, "cannot move " + text(plan.target) +
                                            " into the trash folder " + text(plan.trash) + ": " +
                                            os_error_text(error)});
  }
  step_reached();
  // For folders, the size cache records the stored tree's disk usage and the info file's
  // modification time.
  if (S_ISDIR(plan.status.st_mode))
    update_directory_sizes(plan.trash, plan.stored_name,
                           DirectorySize{disk_usage(stored), written.st_mtim.tv_sec});
  // The item uses the real parent rather than the recorded path, which for a volume trash may be
  // relative to the volume's top folder.
  return TrashItem{(info / info_name).native(), plan.name, plan.real_parent,
                   static_cast<std::int64_t>(now)};
}

// Each EEXIST from carry_out adds the id it failed on to `taken`, so pick_free_name never offers
// that name again. Success or any other error returns at once.
Result<TrashItem> move_to_trash(const fs::path& path) {
  auto plan = plan_move_to_trash(path);
  if (!plan) return std::unexpected(plan.error());
  std::unordered_set<std::string> taken;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto item = carry_out(*plan);
    if (item || item.error().code != EEXIST) return item;
    // Another program took the name between the look and the move.
    taken.insert(plan->id());
    if (auto named = pick_free_name(*plan, taken); !named) return std::unexpected(named.error());
  }
  return std::unexpected(Error{EEXIST, "cannot find a free name for " + text(plan->target) +
                                           " in the trash folder " + text(plan->trash)});
}

// The info file is removed only after the rename succeeds, so any earlier failure leaves the item
// whole in the trash. Missing parent folders are created first.
Result<void> restore_item(const TrashItem& item) {
  auto paths = stored_paths(item);
  if (!paths) return std::unexpected(paths.error());
  struct stat st;
  if (::lstat(paths->stored.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return std::unexpected(Error{
          kNotFound, "the trashed item " + text(paths->stored) + " is missing from the trash"});
    return std::unexpected(failure("cannot examine", paths->stored, errno));
  }
  const fs::path destination = item.original_location();
  if (auto made = create_folders(destination.parent_path()); !made)
    return std::unexpected(made.error().prefixed("cannot create the folder " +
                                                 text(destination.parent_path()) + ": "));
  if (int error = rename_no_replace(paths->stored, destination)) {
    if (error == EEXIST)
      return std::unexpected(Error{EEXIST, text(destination) + " already exists"});
    return std::unexpected(Error{error, "cannot move " + text(paths->stored) + " back to " +
                                            text(destination) + ": " + os_error_text(error)});
  }
  // ENOENT is accepted because the item is back in place either way.
  if (::unlink(paths->info.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    return std::unexpected(Error{error, "restored " + text(destination) +
                                            ", but cannot remove the info file " +
                                            text(paths->info) + ": " + os_error_text(error)});
  }
  if (S_ISDIR(st.st_mode)) update_directory_sizes(paths->trash, paths->stored_name, std::nullopt);
  return {};
}

// The stored file goes first. If deleting it fails, the info file stays and the item is still
// listed.
Result<void> purge_item(const TrashItem& item) {
  auto paths = stored_paths(item);
  if (!paths) return std::unexpected(paths.error());
  struct stat st;
  bool was_folder = false;
  if (::lstat(paths->stored.c_str(), &st) == 0) {
    was_folder = S_ISDIR(st.st_mode);
    if (was_folder) {
      // The parent is resolved so that the mount check sees real paths. If resolving fails, the
      // unresolved path is used instead.
      auto parent = canonical_path(paths->stored.parent_path());
      const fs::path stored = parent ? *parent / paths->stored_name : paths->stored;
      if (auto mounted = mount_inside(stored))
        return std::unexpected("cannot delete " + text(paths->stored) + ": " + *mounted +
                               "; Corvane does not delete across volumes");
    }
    if (auto removed = remove_tree(paths->stored); !removed)
      return std::unexpected("cannot delete " + text(paths->stored) + ": " +
                             removed.error().message);
  } else if (errno != ENOENT) {
    return std::unexpected(failure("cannot examine", paths->stored, errno));
  }
  // Unlike restore_item, a missing info file here is an error.
  if (::unlink(paths->info.c_str()) != 0)
    return std::unexpected(failure("cannot remove the info file", paths->info, errno));
  // Only folders have a size cache entry, and it is dropped here.
  if (was_folder) update_directory_sizes(paths->trash, paths->stored_name, std::nullopt);
  return {};
}

}  // namespace corvane::trash
