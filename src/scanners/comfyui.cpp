#include <glib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/comfyui_paths.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

std::vector<fs::path> comfyui_places(const Folders& folders) {
  std::vector<fs::path> roots;
  if (folders.home) roots.push_back(*folders.home);
  if (folders.data) roots.push_back(*folders.data);
  for (const auto& folder : folders.personal) roots.push_back(folder);
  return roots;
}

namespace {

constexpr std::uint64_t kMinimumBytes = 1'000'000;

struct ModelFolder {
  const char* subfolder;
  const char* description;
};

constexpr ModelFolder kModelFolders[] = {
    {"models/checkpoints", "Stable Diffusion checkpoint"},
    {"models/loras", "LoRA adapter"},
    {"models/vae", "VAE model"},
    {"models/controlnet", "ControlNet model"},
    {"models/unet", "UNet model"},
    {"models/diffusion_models", "Diffusion model"},
    {"models/clip", "CLIP model"},
    {"models/text_encoders", "Text encoder"},
    {"models/upscale_models", "Upscale model"},
    {"models/embeddings", "Textual inversion embedding"},
    {"models/diffusers", "Diffusers model"},
};

constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt",
                                            ".pth",         ".bin",  ".gguf"};

const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = kMinimumBytes,
                            .hidden = HiddenRule::FilesSkipped,
                            .status_error = stat_error_text};

// Unicode White_Space: GLib's spaces plus the two controls it leaves out.
bool is_white_space(gunichar c) {
  return c == 0x0B || c == 0x85 || g_unichar_isspace(c);
}

// Trims white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  auto is_space_at = [](const char* p) { return is_white_space(g_utf8_get_char(p)); };
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && is_space_at(begin)) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !is_space_at(last)) break;
    end = last;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::vector<fs::path> installs(const Folders& folders, std::vector<std::string>& errors) {
  std::vector<fs::path> found;
  for (const auto& root : comfyui_places(folders)) {
    for (fs::path candidate : {root / "ComfyUI", root / "ComfyUI_windows_portable" / "ComfyUI"})
      if (reachable(candidate, errors)) found.push_back(std::move(candidate));
  }
  return found;
}

// The existing folders named by "base_path:" lines of an install's
// extra_model_paths.yaml.
void add_extra_base_paths(const fs::path& install, const std::optional<fs::path>& home,
                          std::vector<fs::path>& out, std::vector<std::string>& errors) {
  auto text = read_small_file(AT_FDCWD, install / "extra_model_paths.yaml", {.follow_links = true});
  if (!text) return;
  for (auto& path : comfyui_extra_base_paths(*text, home))
    if (reachable(path, errors)) out.push_back(std::move(path));
}

}  // namespace

// The file is read line by line, not as YAML: every "base_path:" line counts,
// whatever section it stands in.
std::vector<fs::path> comfyui_extra_base_paths(std::string_view text,
                                               const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (path_text(text) != text) return out;  // not UTF-8
  constexpr std::string_view kKey = "base_path:";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = strip_char(strip_char(trim(line.substr(kKey.size())), '"'), '\'');
    if (value.empty()) continue;
    if (value.size() > 1 && value[0] == '~' && (value[1] == '/' || value[1] == '\\') && home)
      out.push_back(*home / value.substr(2));
    else
      out.emplace_back(value);
  }
  return out;
}

ScannerOutput scan_comfyui(const Folders& folders) {
  ScannerOutput out;
  std::vector<fs::path> bases = installs(folders, out.errors);
  const std::size_t install_count = bases.size();
  for (std::size_t i = 0; i < install_count; ++i) {
    const fs::path install = bases[i];
    add_extra_base_paths(install, folders.home, bases, out.errors);
  }

  for (const auto& base : existing_folders(bases)) {
    for (const auto& row : kModelFolders) {
      const fs::path folder = base / row.subfolder;
      // An install whose models folder cannot be searched is told once, not per row.
      if (!reachable(folder, out.errors)) continue;
      walk_model_files(folder, kRules, out, [&](ModelFile&& file) {
        std::string id = "comfy-" + id_stem(file.name);
        return new_model_entry(std::move(id), std::move(file.name), ModelSource::ComfyUi, file.size,
                               std::move(file.path), file.modified, std::nullopt, row.description);
      });
    }
  }
  return out;
}

}  // namespace corvane
