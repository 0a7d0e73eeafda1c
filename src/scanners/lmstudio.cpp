/*
 * Collects model files from folders kept under ~/.lmstudio and the cache's lm-studio folder. For
 * each of those folders, lmstudio_places offers the downloadsFolder named in its settings.json
 * first, then its models subfolder. scan_lmstudio walks each candidate that exists and makes one
 * record per file. Each record is named by up to three leading components of the file's path below
 * the walk root.
 */
#include <optional>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::string_view kModelExtensions[] = {".gguf", ".safetensors", ".bin", ".ggml", ".mlx"};
constexpr std::size_t kNameComponents = 3;

// Any size counts; a models folder that is itself a file does not.
const ModelFileRules kRules{.matches = extension_in(kModelExtensions),
                            .min_bytes = 0,
                            .hidden = HiddenRule::FilesSkipped,
                            .root_file_counts = false};

// The models folder LM Studio was told to use, when its settings name one as a string.
std::optional<fs::path> downloads_folder_setting(const fs::path& lmstudio_folder) {
  auto text = read_small_file(AT_FDCWD, lmstudio_folder / "settings.json", {.follow_links = true});
  if (!text) return std::nullopt;
  // Parsing is done with exceptions off. Malformed JSON yields a discarded value, which is_object
  // rejects, so a broken settings file just means no setting.
  auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  auto value = settings.find("downloadsFolder");
  if (value == settings.end() || !value->is_string()) return std::nullopt;
  return fs::path(value->get<std::string>());
}

}  // namespace

std::vector<fs::path> lmstudio_places(const Folders& folders) {
  std::vector<fs::path> lmstudio_folders;
  if (folders.home) lmstudio_folders.push_back(*folders.home / ".lmstudio");
  if (folders.cache) lmstudio_folders.push_back(*folders.cache / "lm-studio");
  std::vector<fs::path> candidates;
  for (const fs::path& folder : lmstudio_folders) {
    // The folder named in the settings is added before the default models folder. Both are kept as
    // candidates.
    if (auto setting = downloads_folder_setting(folder)) candidates.push_back(*setting);
    candidates.push_back(folder / "models");
  }
  return candidates;
}

namespace {

// "publisher/model/file.gguf" keeps all three components; deeper files are
// named by their first three folders.
std::string display_name(std::string_view relative) {
  std::string name;
  std::size_t taken = 0;
  // "pub/model/sub/file.gguf" gives "pub/model/sub". A bare "file.gguf" is taken whole, because
  // substr with npos keeps the rest and the loop then stops.
  while (taken < kNameComponents) {
    auto slash = relative.find('/');
    if (taken > 0) name += "/";
    name += path_text(relative.substr(0, slash));
    ++taken;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return name;
}

}  // namespace

ScannerOutput scan_lmstudio(const Folders& folders) {
  ScannerOutput out;
  // Candidates that do not exist are dropped here; errors go into out.errors.
  for (const auto& folder : existing_folders(lmstudio_places(folders), &out.errors)) {
    walk_model_files(folder, kRules, out, [](ModelFile&& file) {
      auto quantization = detect_quantization(file.name);
      return new_model_entry("lmstudio-" + id_stem(file.name), display_name(file.relative),
                             ModelSource::LmStudio, file.size, std::move(file.path), file.modified,
                             std::move(quantization), std::nullopt);
    });
  }
  return out;
}

}  // namespace corvane
