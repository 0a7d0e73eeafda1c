/*
 * Finds GPT4All models. Each existing place from gpt4all_places is walked for .gguf and .bin files
 * under kRules, and each file found becomes one model entry whose id, quantization and shown name
 * come from its file name. existing_folders filters the places and writes into out.errors. Once
 * every place has been walked, the entries are marked in use when the tool is running.
 */
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

constexpr const char* kDescription = "GPT4All model";
// Chats (.chat) and the LocalDocs database live beside the models and are not models.
constexpr std::string_view kExtensions[] = {".gguf", ".bin"};

// Any size matches, so even a tiny .bin counts as a model. Hidden files are skipped.
const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = 0,
                            .hidden = HiddenRule::FilesSkipped,
                            .root_file_counts = false,
                            .status_error = stat_error_text};

}  // namespace

// The desktop app's download path and the Python bindings' download folder.
std::vector<fs::path> gpt4all_places(const Folders& folders) {
  std::vector<fs::path> out;
  if (folders.data) out.push_back(*folders.data / "nomic.ai" / "GPT4All");
  if (folders.cache) out.push_back(*folders.cache / "gpt4all");
  return out;
}

ScannerOutput scan_gpt4all(const Folders& folders) {
  ScannerOutput out;
  for (const auto& folder : existing_folders(gpt4all_places(folders), &out.errors)) {
    walk_model_files(folder, kRules, out, [](ModelFile&& file) {
      auto quantization = detect_quantization(file.name);
      // The id is "gpt4all-" plus the id_stem of the file name, so files in different places whose
      // names give the same stem get the same id.
      return new_model_entry("gpt4all-" + id_stem(file.name), file.name, ModelSource::Gpt4All,
                             file.size, std::move(file.path), file.modified,
                             std::move(quantization), kDescription);
    });
  }
  // Runs after all places are walked, so it sees every entry at once.
  mark_in_use_when_running(folders, ModelSource::Gpt4All, out.models);
  return out;
}

}  // namespace corvane
