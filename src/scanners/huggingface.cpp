#include <cerrno>
#include <optional>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::string_view kRepositoryPrefix = "models--";

// The first rule that gives a path decides, whether or not that path exists.
std::optional<fs::path> hub_cache_folder() {
  if (auto cache = env_folder("HF_HUB_CACHE")) return *cache;
  if (auto hf_home = env_folder("HF_HOME")) return *hf_home / "hub";
  if (auto home = home_folder()) return *home / ".cache" / "huggingface" / "hub";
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
  std::uint64_t size = 0;
  std::int64_t newest = 0;
  Walker walk(repository / "blobs", {.read_ahead = true});
  while (const WalkEntry* e = walk.next()) {
    if (!e->is_file()) continue;
    auto status = e->status();
    if (!status) continue;
    size += static_cast<std::uint64_t>(status->st_size);
    newest = std::max(newest, modified_seconds(status));
  }
  return new_model_entry("hf-" + folder_name, display_name(folder_name), ModelSource::HuggingFace,
                         size, path_text(repository), newest, std::nullopt, std::nullopt);
}

}  // namespace

ScannerOutput scan_huggingface() {
  ScannerOutput out;
  auto cache = hub_cache_folder();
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
