/*
 * Gathers every folder the store scanners look in, in store table order, and returns only those of
 * them that exist. A chosen Ollama models folder that exists replaces the default Ollama places;
 * saved custom paths join only when an app data folder is known; personal folders join only when
 * loose places are asked for. The second overload takes its folders from the environment.
 */
#include <filesystem>
#include <vector>

#include "core/custom_paths.hpp"
#include "core/toolkit.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::vector<fs::path> places_looked(const Folders& folders, bool include_loose) {
  std::vector<fs::path> places;
  // A place that could not be worked out is left out rather than added empty.
  auto add = [&](const std::optional<fs::path>& place) {
    if (place) places.push_back(*place);
  };
  auto add_all = [&](const std::vector<fs::path>& more) {
    places.insert(places.end(), more.begin(), more.end());
  };
  // In store table order, each as its scanner takes it.
  if (auto chosen = existing_folder(folders.ollama_models))
    add(chosen);
  else
    add_all(ollama_default_places(folders));
  add_all(lmstudio_places(folders));
  add(hugging_face_hub_folder(folders));
  add(hugging_face_xet_folder(folders));
  add_all(whisper_places(folders));
  add_all(comfyui_places(folders));
  add_all(coding_cache_places(folders));
  if (folders.app_data)
    for (const auto& stored : load_custom_paths(*folders.app_data)) places.emplace_back(stored);
  add(llamacpp_place(folders));
  add(hugging_face_datasets_folder(folders));
  add(torch_hub_place(folders));
  add_all(sd_webui_places(folders));
  // Only the InvokeAI root's models folder is listed, not the root itself.
  if (auto root = invokeai_place(folders)) places.push_back(*root / "models");
  add_all(gpt4all_places(folders));
  add_all(jan_places(folders));
  // text-generation-webui installs are looked for in the home folder.
  add(folders.home);
  add_all(python_env_places(folders));
  add_all(tool_cache_places(folders));
  add_all(sandbox_places(folders));
  if (include_loose) add_all(folders.personal);
  return existing_folders(places);
}

std::vector<fs::path> places_looked(bool include_loose) {
  return places_looked(Folders::from_environment(), include_loose);
}

}  // namespace corvane
