#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

constexpr const char* kCheckpointDescription =
    "Weights downloaded by PyTorch hub (load_state_dict_from_url). Safe to delete; they download "
    "again when a program asks for them.";
constexpr const char* kRepositoryDescription =
    "Code repository cloned by PyTorch hub (torch.hub.load). Safe to delete; it is cloned again "
    "when a program loads it.";

}  // namespace

// $TORCH_HOME/hub, TORCH_HOME defaulting to $XDG_CACHE_HOME/torch and that to ~/.cache/torch.
std::optional<fs::path> torch_hub_place(const Folders& folders) {
  if (folders.torch_home) return *folders.torch_home / "hub";
  if (folders.xdg_cache_home) return *folders.xdg_cache_home / "torch" / "hub";
  if (folders.cache) return *folders.cache / "torch" / "hub";
  return std::nullopt;
}

ScannerOutput scan_torch_hub(const Folders& folders) {
  ScannerOutput out;
  auto hub = reachable_folder(torch_hub_place(folders), out.errors);
  if (!hub) return out;
  for (const FolderChild& child : folder_children(*hub, out)) {
    if (!child.is_folder || child.name.starts_with(".")) continue;
    if (child.name != "checkpoints") {
      auto record = folder_record("torch-repo-" + path_text(child.name), path_text(child.name),
                                  ModelSource::TorchHub, child.path, kRepositoryDescription, out);
      if (record) out.models.push_back(std::move(*record));
      continue;
    }
    for (const FolderChild& file : folder_children(child.path, out)) {
      if (!file.is_file || file.name.starts_with(".")) continue;
      const std::string name = path_text(file.name);
      out.models.push_back(file_record("torch-" + id_stem(name), name, ModelSource::TorchHub, file,
                                       std::nullopt, kCheckpointDescription));
    }
  }
  return out;
}

}  // namespace corvane
