#include <optional>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr std::string_view kModelExtensions[] = {".gguf", ".safetensors", ".bin", ".ggml", ".mlx"};
constexpr std::size_t kNameComponents = 3;

// The models folder LM Studio was told to use, when its settings name one as a string.
std::optional<fs::path> downloads_folder_setting(const fs::path& lmstudio_folder) {
  auto text = read_file(lmstudio_folder / "settings.json");
  if (!text) return std::nullopt;
  auto settings = nlohmann::json::parse(*text, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  auto value = settings.find("downloadsFolder");
  if (value == settings.end() || !value->is_string()) return std::nullopt;
  return fs::path(value->get<std::string>());
}

std::vector<fs::path> models_folders() {
  auto home = home_folder();
  if (!home) return {};
  std::vector<fs::path> candidates;
  for (const fs::path& folder : {*home / ".lmstudio", *home / ".cache" / "lm-studio"}) {
    if (auto setting = downloads_folder_setting(folder)) candidates.push_back(*setting);
    candidates.push_back(folder / "models");
  }
  return existing_folders(candidates);
}

bool is_model_file(std::string_view name) {
  if (name.starts_with(".")) return false;
  for (auto extension : kModelExtensions)
    if (has_extension(name, extension)) return true;
  return false;
}

// "publisher/model/file.gguf" keeps all three components; deeper files are
// named by their first three folders.
std::string display_name(std::string_view relative) {
  std::string name;
  std::size_t taken = 0;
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

std::string model_id(const std::string& file_name) {
  return "lmstudio-" + to_lower_full(replace_all(file_stem(file_name), " ", "_"));
}

}  // namespace

ScannerOutput scan_lmstudio() {
  ScannerOutput out;
  for (const auto& folder : models_folders()) {
    Walker walk(folder);
    while (const WalkEntry* e = walk.next()) {
      if (e->depth() == 0 || !e->is_file()) continue;
      const std::string name = path_text(e->name());
      if (!is_model_file(name)) continue;
      auto status = e->status();
      if (!status) continue;
      out.models.push_back(
          new_model_entry(model_id(name), display_name(e->relative_path()), ModelSource::LmStudio,
                          static_cast<std::uint64_t>(status->st_size), path_text(e->path()),
                          modified_seconds(status), detect_quantization(name), std::nullopt));
    }
  }
  return out;
}

}  // namespace corvane
