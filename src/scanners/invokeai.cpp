#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt",  ".pth",
                                            ".bin",         ".gguf", ".onnx"};
// A diffusers pipeline has model_index.json, a single diffusers model config.json.
constexpr std::string_view kMarkers[] = {"model_index.json", "config.json"};
constexpr const char* kDescription = "InvokeAI model";

const ModelUnitRules kRules{
    .extensions = kExtensions, .markers = kMarkers, .min_file_bytes = 1'000'000, .max_depth = 4};

}  // namespace

// INVOKEAI_ROOT, else ~/invokeai.
std::optional<fs::path> invokeai_place(const Folders& folders) {
  if (auto root = existing_folder(folders.invokeai_root)) return root;
  if (folders.home) return *folders.home / "invokeai";
  return std::nullopt;
}

ScannerOutput scan_invokeai(const Folders& folders) {
  ScannerOutput out;
  auto root = invokeai_place(folders);
  if (!root) return out;
  const fs::path models = *root / "models";
  if (!reachable(models, out.errors)) return out;
  auto id_of = [](const std::string& name) {
    return "invokeai-" + to_lower_full(replace_all(name, "/", "_"));
  };
  find_model_units(
      models, kRules, out,
      [&](const FolderChild& folder) {
        const std::string name = name_below(models, folder.path);
        auto record =
            folder_record(id_of(name), name, ModelSource::InvokeAi, folder.path, kDescription, out);
        if (record) out.models.push_back(std::move(*record));
      },
      [&](const FolderChild& file) {
        const std::string name = name_below(models, file.path);
        out.models.push_back(file_record(id_of(name), name, ModelSource::InvokeAi, file,
                                         std::nullopt, kDescription));
      });
  mark_in_use_when_running(folders, ModelSource::InvokeAi, out.models);
  return out;
}

}  // namespace corvane
