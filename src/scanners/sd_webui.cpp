#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

std::vector<fs::path> sd_webui_places(const Folders& folders) {
  std::vector<fs::path> roots;
  if (folders.home) roots.push_back(*folders.home);
  for (const auto& folder : folders.personal) roots.push_back(folder);
  return roots;
}

namespace {

constexpr std::uint64_t kMinimumBytes = 1'000'000;
constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt",
                                            ".pth",         ".bin",  ".gguf"};
// AUTOMATIC1111's folder and the forks that keep its name, Forge's and reForge's.
constexpr std::string_view kInstallPrefixes[] = {"stable-diffusion-webui", "sd-webui-forge"};

const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = kMinimumBytes,
                            .hidden = HiddenRule::FilesSkipped,
                            .status_error = stat_error_text};

struct ModelKind {
  std::string_view folder;
  const char* description;
};

constexpr ModelKind kKinds[] = {
    {"Stable-diffusion", "Stable Diffusion checkpoint"},
    {"Lora", "LoRA adapter"},
    {"LyCORIS", "LyCORIS adapter"},
    {"VAE", "VAE model"},
    {"VAE-approx", "VAE model"},
    {"ESRGAN", "Upscale model"},
    {"RealESRGAN", "Upscale model"},
    {"SwinIR", "Upscale model"},
    {"ControlNet", "ControlNet model"},
    {"hypernetworks", "Hypernetwork"},
    {"text_encoder", "Text encoder"},
};

std::string description_of(std::string_view folder, std::string_view install) {
  std::string kind = "Stable Diffusion web UI model";
  for (const auto& row : kKinds)
    if (row.folder == folder) kind = row.description;
  return kind + " (" + path_text(install) + ")";
}

bool is_install(const FolderChild& child) {
  if (!child.is_folder) return false;
  for (auto prefix : kInstallPrefixes)
    if (child.name.starts_with(prefix)) return true;
  // A web UI cloned under another name still has its launcher beside models/.
  return path_exists(fs::path(child.path) / "webui.py");
}

std::vector<fs::path> installs(const Folders& folders) {
  std::vector<fs::path> found;
  ScannerOutput ignored;  // a personal folder that cannot be read is the loose scan's to tell
  for (const auto& root : existing_folders(sd_webui_places(folders))) {
    for (const FolderChild& child : folder_children(root, ignored))
      if (is_install(child) && path_exists(fs::path(child.path) / "models"))
        found.emplace_back(child.path);
  }
  return existing_folders(found);
}

// The checkpoint the web UI loads, from sd_model_checkpoint in its
// config.json: the checkpoint's title, its path below models/Stable-diffusion
// followed by " [{short hash}]". The web UI writes the file while it runs; a
// missing one (a web UI never started) names nothing.
void note_checkpoint_user(const fs::path& install, ScannerOutput& out) {
  const fs::path config = install / "config.json";
  auto text = read_small_file(AT_FDCWD, config, {.follow_links = true});
  if (!text) {
    if (text.error().code != ENOENT)
      out.errors.push_back("Cannot read the SD web UI config " + path_text(config.native()) + ": " +
                           text.error().message);
    return;
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    out.errors.push_back("Cannot read the SD web UI config " + path_text(config.native()) +
                         ": not a JSON object");
    return;
  }
  auto value = doc.find("sd_model_checkpoint");
  if (value == doc.end() || !value->is_string()) return;
  std::string title = value->get<std::string>();
  if (title.ends_with("]"))
    if (auto open = title.rfind(" ["); open != std::string::npos) title.resize(open);
  title = replace_all(std::move(title), "\\", "/");
  if (title.empty()) return;
  note_user(out.references, kSdWebUiCheckpointUser, config.native(), "config.json",
            (install / "models" / "Stable-diffusion" / title).native());
}

}  // namespace

ScannerOutput scan_sd_webui(const Folders& folders) {
  ScannerOutput out;
  for (const auto& install : installs(folders)) {
    const std::string install_name = install.filename().native();
    // Each kind's folder is walked on its own, followed when it is a link.
    for (const FolderChild& kind : folder_children(install / "models", out)) {
      if (!kind.is_folder || kind.name.starts_with(".")) continue;
      const std::string description = description_of(kind.name, install_name);
      walk_model_files(kind.path, kRules, out, [&](ModelFile&& file) {
        std::string id = "sdwebui-" + id_stem(file.name);
        return new_model_entry(std::move(id), std::move(file.name), ModelSource::SdWebUi, file.size,
                               std::move(file.path), file.modified, std::nullopt, description);
      });
    }
    note_checkpoint_user(install, out);
  }
  return out;
}

}  // namespace corvane
