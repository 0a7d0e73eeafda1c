#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::uint64_t kMinimumBytes = 10'000'000;
constexpr std::string_view kExtensions[] = {".gguf", ".safetensors", ".onnx", ".mlx"};

}  // namespace

ScannerOutput scan_loose(const KnownPaths& known_paths) {
  ScannerOutput out;
  for (const auto& root : existing_folders(user_folders())) {
    Walker walker(root);
    while (const WalkEntry* entry = walker.next()) {
      // Hidden entries below the root (caches, app data) are skipped whole.
      if (entry->depth() > 0 && entry->name().starts_with(".")) {
        if (entry->is_dir()) walker.skip_current_dir();
        continue;
      }
      if (!entry->is_file()) continue;
      std::string path = path_text(entry->path());
      if (known_paths.contains(path)) continue;
      const std::string name = path_text(entry->name());
      if (!has_any_extension(name, kExtensions)) continue;
      auto status = entry->status();
      if (!status) continue;
      const auto size = static_cast<std::uint64_t>(status->st_size);
      if (size < kMinimumBytes) continue;
      out.models.push_back(new_model_entry("loose-" + id_stem(name), name, ModelSource::Loose, size,
                                           std::move(path), modified_seconds(status),
                                           detect_quantization(name), std::nullopt));
    }
  }
  return out;
}

}  // namespace corvane
