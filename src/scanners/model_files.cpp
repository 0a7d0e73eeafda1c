#include "scanners/model_files.hpp"

#include "core/toolkit.hpp"
#include "core/walk.hpp"

namespace corvane {

void walk_model_files(const std::filesystem::path& root,
                      std::span<const std::string_view> extensions, std::uint64_t min_bytes,
                      ScannerOutput& out, const std::function<ModelEntry(ModelFile&&)>& make) {
  Walker walker(root);
  while (const WalkEntry* entry = walker.next()) {
    if (!entry->is_file()) continue;
    std::string name = path_text(entry->name());
    if (name.starts_with(".") || !has_any_extension(name, extensions)) continue;
    auto status = entry->status();
    if (!status) {
      out.errors.push_back("stat " + path_text(entry->path()) + ": " + status.error());
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status->st_size);
    if (size < min_bytes) continue;
    // The record keeps the path's exact bytes, so that acting on it reaches
    // this file even when its name is not UTF-8.
    out.models.push_back(make({std::move(name), entry->path(), size, modified_seconds(status)}));
  }
}

}  // namespace corvane
