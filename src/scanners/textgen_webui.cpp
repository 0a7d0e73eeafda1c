#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

// A single-file model (GGUF) lies directly in models/; the folder's own
// placeholder and settings files are not models.
constexpr std::string_view kExtensions[] = {".gguf", ".safetensors", ".bin", ".pt", ".pth"};
constexpr std::string_view kInstallPrefix = "text-generation-webui";
constexpr const char* kDescription = "text-generation-webui model";

std::vector<fs::path> models_folders(const Folders& folders) {
  std::vector<fs::path> found;
  if (!folders.home || !path_exists(*folders.home)) return found;
  ScannerOutput ignored;  // the home folder itself is not this scanner's to report
  for (const FolderChild& child : folder_children(*folders.home, ignored))
    if (child.is_folder && child.name.starts_with(kInstallPrefix))
      found.push_back(fs::path(child.path) / "models");
  return existing_folders(found);
}

}  // namespace

ScannerOutput scan_textgen_webui(const Folders& folders) {
  ScannerOutput out;
  for (const auto& models : models_folders(folders)) {
    for (const FolderChild& child : folder_children(models, out)) {
      if (child.name.starts_with(".")) continue;
      const std::string name = path_text(child.name);
      const std::string id = "textgen-" + id_stem(name);
      if (child.is_folder) {
        auto record =
            folder_record(id, name, ModelSource::TextGenWebUi, child.path, kDescription, out);
        if (record) out.models.push_back(std::move(*record));
      } else if (child.is_file && has_any_extension(name, kExtensions)) {
        out.models.push_back(file_record(id, name, ModelSource::TextGenWebUi, child,
                                         detect_quantization(name), kDescription));
      }
    }
  }
  return out;
}

}  // namespace corvane
