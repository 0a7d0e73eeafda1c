/*
 * Looks through the personal folders for model files with one of four extensions and at least
 * 10,000,000 bytes. Hidden entries below each root are skipped, a folder together with its
 * contents. A file whose path is among known_paths gets no record.
 */
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t kMinimumBytes = 10'000'000;
constexpr std::string_view kExtensions[] = {".gguf", ".safetensors", ".onnx", ".mlx"};

// Hidden entries below a root (caches, app data) are skipped whole.
const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = kMinimumBytes,
                            .hidden = HiddenRule::SkippedBelowRoot};

}  // namespace

ScannerOutput scan_loose(const Folders& folders, const KnownPaths& known_paths) {
  ScannerOutput out;
  for (const auto& root : existing_folders(folders.personal, &out.errors)) {
    walk_model_files(root, kRules, out, [&](ModelFile&& file) -> std::optional<ModelEntry> {
      // Returning no record drops the file without any error.
      if (known_paths.contains(file.path)) return std::nullopt;
      auto quantization = detect_quantization(file.name);
      std::string id = "loose-" + id_stem(file.name);
      return new_model_entry(std::move(id), file.name, ModelSource::Loose, file.size,
                             std::move(file.path), file.modified, std::move(quantization),
                             std::nullopt);
    });
  }
  return out;
}

}  // namespace corvane
