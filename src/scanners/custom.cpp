#include <filesystem>
#include <string>
#include <string_view>

#include "core/custom_paths.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t kMinimumBytes = 1'000'000;
constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt", ".pth",
                                            ".bin",         ".gguf", ".mlx"};

std::string slug(std::string_view name) {
  return replace_all(replace_all(id_stem(name), "/", "_"), "\\", "_");
}

// Stored paths are walked as given: no existence filter and no folding of
// two spellings of one folder.
void scan_folder(const std::string& stored, ScannerOutput& out) {
  if (!path_exists(stored)) {
    out.errors.push_back("Custom folder no longer exists: " + stored);
    return;
  }
  const std::string description = "Custom folder: " + stored;
  Walker walker{fs::path(stored)};
  while (const WalkEntry* entry = walker.next()) {
    if (!entry->is_file()) continue;
    // Hidden files are skipped; hidden folders are still walked into.
    const std::string name = path_text(entry->name());
    if (name.starts_with(".") || !has_any_extension(name, kExtensions)) continue;
    auto status = entry->status();
    if (!status) {
      out.errors.push_back("stat " + path_text(entry->path()) + ": " + status.error());
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (size < kMinimumBytes) continue;
    out.models.push_back(new_model_entry("custom-" + slug(name) + "-" + std::to_string(size), name,
                                         ModelSource::Custom, size, path_text(entry->path()),
                                         modified_seconds(status), detect_quantization(name),
                                         description));
  }
}

}  // namespace

ScannerOutput scan_custom() {
  ScannerOutput out;
  for (const auto& stored : load_custom_paths()) scan_folder(stored, out);
  return out;
}

}  // namespace corvane
