#include "scanners/model_files.hpp"

#include "core/toolkit.hpp"
#include "core/walk.hpp"

namespace corvane {

std::string stat_error_text(const std::string& path, const std::string& reason) {
  return "stat " + path + ": " + reason;
}

void walk_model_files(const std::filesystem::path& root, const ModelFileRules& rules,
                      ScannerOutput& out,
                      const std::function<std::optional<ModelEntry>(ModelFile&&)>& make) {
  Walker walker(root);
  while (const WalkEntry* entry = walker.next()) {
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
    if (record) out.models.push_back(std::move(*record));
  }
}

FolderUsage folder_usage(const std::filesystem::path& folder) {
  FolderUsage usage;
  // Every file's status is read: the walk reads them ahead.
  Walker walker(folder, {.read_ahead = true});
  while (const WalkEntry* entry = walker.next()) {
    if (!entry->is_file()) continue;
    auto status = entry->status();
    if (!status) continue;
    usage.bytes += static_cast<std::uint64_t>(status->st_size);
    usage.newest = std::max(usage.newest, modified_seconds(status));
  }
  return usage;
}

}  // namespace corvane
