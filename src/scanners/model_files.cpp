#include "scanners/model_files.hpp"

#include <map>
#include <utility>

#include "core/content_units.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"

namespace corvane {

std::string stat_error_text(const std::string& path, const std::string& reason) {
  return "stat " + path + ": " + reason;
}

void add_walk_error(const WalkEntry& entry, std::vector<std::string>& errors) {
  if (!is_absence(entry.error()))
    errors.push_back(unreadable_folder_text(entry.path(), entry.error()));
}

void walk_model_files(const std::filesystem::path& root, const ModelFileRules& rules,
                      ScannerOutput& out,
                      const std::function<std::optional<ModelEntry>(ModelFile&&)>& make) {
  Walker walker(root, {.report_errors = true});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, out.errors);
      continue;
    }
    const bool hidden = entry->name().starts_with(".");
    if (hidden && rules.hidden == HiddenRule::SkippedBelowRoot && entry->depth() > 0) {
      if (entry->is_dir()) walker.skip_current_dir();
      continue;
    }
    if (!entry->is_file()) continue;
    if (hidden && rules.hidden == HiddenRule::FilesSkipped) continue;
    if (entry->depth() == 0 && !rules.root_file_counts) continue;
    std::string name = path_text(entry->name());
    if (!rules.matches(name)) continue;
    auto status = entry->status();
    if (!status) {
      if (rules.status_error)
        out.errors.push_back(rules.status_error(path_text(entry->path()), status.error().message));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (size < rules.min_bytes) continue;
    auto record = make(
        {std::move(name), entry->path(), entry->relative_path(), size, modified_seconds(status)});
    if (!record) continue;
    record->disk_bytes = allocated_bytes(*status);
    record->shared_files.push_back(shared_file(*status, size));
    note_content_unit(*record, entry->path(), *status);
    out.models.push_back(std::move(*record));
  }
}

FolderUsage folder_usage(const std::filesystem::path& folder, bool with_units,
                         std::vector<std::string>* errors) {
  FolderUsage usage;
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
    if (!status) continue;
    if (!entry->is_file()) {
      // Folders and links take blocks too; one query per folder, links are rare.
      usage.disk_bytes += allocated_bytes(*status);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (status->st_nlink > 1) {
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
    if (with_units) note_content_unit(unit_holder, entry->path(), *status);
  }
  usage.units = std::move(unit_holder.units);
  return usage;
}

ModelEntry with_usage_figures(ModelEntry entry, FolderUsage&& usage) {
  entry.disk_bytes = usage.disk_bytes;
  entry.shared_files = std::move(usage.shared_files);
  entry.units = std::move(usage.units);
  return entry;
}

}  // namespace corvane
