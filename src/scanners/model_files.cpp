/*
 * Provides the two tree walks the scanners share. walk_model_files filters a tree's regular files
 * by one store's rules and hands each file it keeps to a callback that builds the record.
 * folder_usage totals a whole tree's bytes, disk use, newest times and files with several names.
 * Both report walk errors through add_walk_error. Left-out folders are resolved once per walk into
 * a name plus device and inode, so only entries with a matching name need a status query.
 * with_usage_figures moves a folder_usage result onto a record.
 */
#include "scanners/model_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/access_times.hpp"
#include "core/content_units.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

std::string stat_error_text(const std::string& path, const std::string& reason) {
  return "stat " + path + ": " + reason;
}

void add_walk_error(const WalkEntry& entry, std::vector<std::string>& errors) {
  // A folder removed during the walk, or a root that is absent, is not reported.
  if (!is_absence(entry.error()))
    errors.push_back(unreadable_folder_text(entry.path(), entry.error()));
}

namespace {

// A folder a walk leaves out. The walk meets it by its real name and knows it
// by identity, whatever spelling led there; only folders of that name cost a
// status query.
struct LeftOut {
  std::string name;
  // canonical serves only root_left_out's prefix test. device and inode identify the folder when
  // the walk meets it.
  std::string canonical;
  dev_t device;
  ino_t inode;
};

std::vector<LeftOut> left_out_folders(const std::vector<std::filesystem::path>& folders) {
  std::vector<LeftOut> out;
  for (const auto& folder : folders) {
    auto canonical = canonical_path(folder);
    if (!canonical) continue;  // not there: nothing to leave out
    auto status = stat_path(*canonical, false);
    if (!status || !S_ISDIR(status->st_mode)) continue;
    // The name is taken from the resolved path, so a folder reached through a link is matched
    // under its real name.
    out.push_back(
        {canonical->filename().native(), canonical->native(), status->st_dev, status->st_ino});
  }
  return out;
}

// Whether the walk's root is a left-out folder or lies inside one.
bool root_left_out(const std::filesystem::path& root, const std::vector<LeftOut>& left_out) {
  if (left_out.empty()) return false;
  auto canonical = canonical_path(root);
  if (!canonical) return false;
  const std::string& path = canonical->native();
  return std::ranges::any_of(left_out, [&](const LeftOut& folder) {
    // The separator check means "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
    return path.starts_with(folder.canonical) &&
           (path.size() == folder.canonical.size() || path[folder.canonical.size()] == '/');
  });
}

bool is_left_out(const WalkEntry& entry, const std::vector<LeftOut>& left_out) {
  for (const auto& folder : left_out) {
    // The name is compared first, so only same-named entries cost a status call.
    if (entry.name() != folder.name) continue;
    auto status = entry.status();
    if (status && status->st_dev == folder.device && status->st_ino == folder.inode) return true;
  }
  return false;
}

}  // namespace

void walk_model_files(const std::filesystem::path& root, const ModelFileRules& rules,
                      ScannerOutput& out,
                      const std::function<std::optional<ModelEntry>(ModelFile&&)>& make) {
  const std::vector<LeftOut> left_out = left_out_folders(rules.left_out);
  // A left-out root gives neither records nor errors.
  if (root_left_out(root, left_out)) return;
  Walker walker(root, {.report_errors = true});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, out.errors);
      continue;
    }
    if (!left_out.empty() && entry->is_dir() && entry->depth() > 0 &&
        is_left_out(*entry, left_out)) {
      walker.skip_current_dir();
      continue;
    }
    const bool hidden = entry->name().starts_with(".");
    // A hidden root is still walked, because the check needs depth above 0.
    if (hidden && rules.hidden == HiddenRule::SkippedBelowRoot && entry->depth() > 0) {
      if (entry->is_dir()) walker.skip_current_dir();
      continue;
    }
    if (hidden && rules.hidden == HiddenRule::FilesSkipped && !entry->is_dir()) continue;
    // A link here may point into another store: whoever it reaches learns of it.
    if (entry->is_symlink() && entry->depth() > 0) note_link(*entry, {}, out.references);
    if (!entry->is_file()) continue;
    // This applies when root_file_counts is false and the root itself is a file.
    if (entry->depth() == 0 && !rules.root_file_counts) continue;
    std::string name = path_text(entry->name());
    if (!rules.matches(name)) continue;
    auto status = entry->status();
    if (!status) {
      // Without a status_error function, such a file is passed over in silence.
      if (rules.status_error)
        out.errors.push_back(rules.status_error(path_text(entry->path()), status.error().message));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (size < rules.min_bytes) continue;
    // The relative view points into the walker's entry, so make must copy it if it keeps it.
    auto record = make(
        {std::move(name), entry->path(), entry->relative_path(), size, modified_seconds(status)});
    if (!record) continue;
    // These figures are set after make, so they replace anything make put there.
    record->disk_bytes = allocated_bytes(*status);
    record->last_used = accessed_seconds(*status);
    record->shared_files.push_back(shared_file(*status, size));
    note_content_unit(*record, entry->path(), *status);
    out.models.push_back(std::move(*record));
  }
}

FolderUsage folder_usage(const std::filesystem::path& folder, bool with_units,
                         std::vector<std::string>* errors, std::vector<Reference>* links,
                         const EachFile& each_file) {
  FolderUsage usage;
  // This is a scratch record, so note_content_unit can collect units. Only its units are kept at
  // the end.
  ModelEntry unit_holder;
  // Files with other names met so far; only these can come again.
  std::map<std::pair<dev_t, ino_t>, std::size_t> met_inodes;  // to its place in shared_files
  // Every file's status is read: the walk reads them ahead.
  Walker walker(folder, {.read_ahead = true, .report_errors = errors != nullptr});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, *errors);
      continue;
    }
    auto status = entry->status();
    // A file whose status fails is left out of every total.
    if (!status) continue;
    if (links && entry->is_symlink() && entry->depth() > 0)
      note_link(*entry, folder.native(), *links);
    if (!entry->is_file()) {
      // Folders and links take blocks too; one query per folder, links are rare.
      usage.disk_bytes += allocated_bytes(*status);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (status->st_nlink > 1) {
      // Only a file with several links can be met again. A later name adds to names and skips
      // every total. For example, one 100-byte file with two names in the tree adds 100 bytes
      // once.
      auto [met, first] =
          met_inodes.try_emplace({status->st_dev, status->st_ino}, usage.shared_files.size());
      if (!first) {
        ++usage.shared_files[met->second].names;
        continue;
      }
      usage.shared_files.push_back(shared_file(*status, size));
    }
    usage.bytes += size;
    usage.disk_bytes += allocated_bytes(*status);
    usage.newest = std::max(usage.newest, modified_seconds(status));
    usage.newest_access = later_access(usage.newest_access, accessed_seconds(*status));
    if (with_units) note_content_unit(unit_holder, entry->path(), *status);
    if (each_file) each_file(*entry, *status);
  }
  usage.units = std::move(unit_holder.units);
  return usage;
}

// size_bytes and last_modified stay as the caller set them. The usage's bytes and newest time are
// not copied.
ModelEntry with_usage_figures(ModelEntry entry, FolderUsage&& usage) {
  entry.disk_bytes = usage.disk_bytes;
  entry.last_used = usage.newest_access;
  entry.shared_files = std::move(usage.shared_files);
  entry.units = std::move(usage.units);
  return entry;
}

}  // namespace corvane
