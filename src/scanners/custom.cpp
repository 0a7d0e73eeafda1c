#include <filesystem>
#include <string>
#include <string_view>

#include "core/custom_paths.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t kMinimumBytes = 1'000'000;
constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt", ".pth",
                                            ".bin",         ".gguf", ".mlx"};

// Hidden files are skipped; hidden folders are still walked into.
const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = kMinimumBytes,
                            .hidden = HiddenRule::FilesSkipped,
                            .status_error = stat_error_text};

std::string slug(std::string_view name) {
  return replace_all(replace_all(id_stem(name), "/", "_"), "\\", "_");
}

// Stored paths are walked as given: no existence filter and no folding of
// two spellings of one folder.
void scan_folder(const std::string& stored, const ModelFileRules& rules, ScannerOutput& out) {
  // A folder that cannot be reached is still there, and told as unreadable.
  if (const Reach found = reach(stored, out.errors); found != Reach::Found) {
    if (found == Reach::Missing) out.errors.push_back("Custom folder no longer exists: " + stored);
    return;
  }
  const std::string description = "Custom folder: " + stored;
  walk_model_files(stored, rules, out, [&](ModelFile&& file) {
    std::string id = "custom-" + slug(file.name) + "-" + std::to_string(file.size);
    auto quantization = detect_quantization(file.name);
    return new_model_entry(std::move(id), std::move(file.name), ModelSource::Custom, file.size,
                           std::move(file.path), file.modified, std::move(quantization),
                           description);
  });
}

}  // namespace

ScannerOutput scan_custom(const Folders& folders) {
  ScannerOutput out;
  if (!folders.app_data) return out;
  // A custom folder may hold the home folder: the trash and Corvane's own
  // folder are then in it, and what they hold is no model of the user's.
  ModelFileRules rules = kRules;
  rules.left_out = folders.home_trash;
  rules.left_out.push_back(*folders.app_data);
  for (const auto& stored : load_custom_paths(*folders.app_data)) scan_folder(stored, rules, out);
  return out;
}

}  // namespace corvane
