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

constexpr std::string_view kExtensions[] = {".gguf"};
constexpr std::string_view kMarkers[] = {"model.json", "model.yml", "model.yaml"};
constexpr const char* kDescription = "Jan model";

const ModelUnitRules kRules{
    .extensions = kExtensions, .markers = kMarkers, .min_file_bytes = 0, .max_depth = 4};

}  // namespace

// The models of Jan's data folder: $XDG_CONFIG_HOME/Jan/data
// (~/.config/Jan/data), the newer ~/.local/share/Jan/data, and the older ~/jan.
std::vector<fs::path> jan_places(const Folders& folders) {
  std::vector<fs::path> data;
  if (folders.config) data.push_back(*folders.config / "Jan" / "data");
  if (folders.data) data.push_back(*folders.data / "Jan" / "data");
  if (folders.home) data.push_back(*folders.home / "jan");
  std::vector<fs::path> models;
  for (const auto& folder : data) models.push_back(folder / "models");
  return models;
}

ScannerOutput scan_jan(const Folders& folders) {
  ScannerOutput out;
  auto id_of = [](const std::string& name) {
    return "jan-" + to_lower_full(replace_all(name, "/", "_"));
  };
  for (const auto& models : existing_folders(jan_places(folders), &out.errors)) {
    find_model_units(
        models, kRules, out,
        [&](const FolderChild& folder) {
          const std::string name = name_below(models, folder.path);
          auto record =
              folder_record(id_of(name), name, ModelSource::Jan, folder.path, kDescription, out);
          if (record) out.models.push_back(std::move(*record));
        },
        [&](const FolderChild& file) {
          const std::string name = name_below(models, file.path);
          auto quantization = detect_quantization(name);
          out.models.push_back(file_record(id_of(name), name, ModelSource::Jan, file,
                                           std::move(quantization), kDescription));
        });
  }
  mark_in_use_when_running(folders, ModelSource::Jan, out.models);
  return out;
}

}  // namespace corvane
