#include <cerrno>
#include <optional>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::string_view kRepositoryPrefix = "models--";

// The first rule that gives a path decides, whether or not that path exists.
std::optional<fs::path> hub_cache_folder(const Folders& folders) {
  if (auto cache = existing_folder(folders.hf_hub_cache)) return *cache;
  if (auto hf_home = existing_folder(folders.hf_home)) return *hf_home / "hub";
  if (folders.cache) return *folders.cache / "huggingface" / "hub";
  return std::nullopt;
}

// "models--owner--repo" is shown as "owner/repo"; later "--" stay as they are.
std::string display_name(std::string_view folder_name) {
  std::string rest(folder_name.substr(kRepositoryPrefix.size()));
  if (auto split = rest.find("--"); split != std::string::npos)
    return rest.substr(0, split) + "/" + rest.substr(split + 2);
  return rest;
}

bool is_folder(const WalkEntry& entry) {
  if (entry.is_dir()) return true;
  if (!entry.is_symlink()) return false;
  auto target = stat_path(entry.path(), true);
  return target && S_ISDIR(target->st_mode);
}

ModelEntry repository_record(const fs::path& repository, const std::string& folder_name) {
  FolderUsage blobs = folder_usage(repository / "blobs");
  return with_usage_figures(
      new_model_entry("hf-" + folder_name, display_name(folder_name), ModelSource::HuggingFace,
                      blobs.bytes, repository.native(), blobs.newest, std::nullopt, std::nullopt),
      std::move(blobs));
}

}  // namespace

ScannerOutput scan_huggingface(const Folders& folders) {
  ScannerOutput out;
  auto cache = hub_cache_folder(folders);
  if (!cache || !path_exists(*cache)) return out;

  // A cache that cannot be read must be told; folders below it are passed over.
  Walker walk(*cache, {.report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->depth() == 0 && (e->error() || !e->is_dir())) {
      out.errors.push_back("Cannot read Hugging Face cache: " +
                           os_error_text(e->error() ? e->error() : ENOTDIR));
      return out;
    }
    if (e->error() || e->depth() == 0) continue;
    if (e->is_dir()) walk.skip_current_dir();
    const std::string name = path_text(e->name());
    if (!name.starts_with(kRepositoryPrefix) || !is_folder(*e)) continue;
    out.models.push_back(repository_record(e->path(), name));
  }
  return out;
}

}  // namespace corvane
