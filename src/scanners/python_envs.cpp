// The Python environments of the AI tools: the virtual environments inside
// the tool folders Corvane knows, conda's environments, virtualenvwrapper's
// and pyenv's. An environment is a record only when its site-packages holds
// an AI framework; that is told from one listing of it, so no environment is
// walked unless it is a record, and a record is walked once.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/beside_models.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

// The frameworks an environment is kept for, as their packages' folders in
// site-packages and their distributions' names, in the order a description
// names them.
struct Framework {
  std::string_view folder;
  std::string_view distribution;  // normalized: lower case, "-" for "_"
};
constexpr Framework kFrameworks[] = {
    {"torch", "torch"}, {"tensorflow", "tensorflow"},   {"jax", "jax"},
    {"vllm", "vllm"},   {"onnxruntime", "onnxruntime"},
};
// GPU builds of a framework name their distribution apart.
constexpr std::pair<std::string_view, std::string_view> kFrameworkBuilds[] = {
    {"onnxruntime-gpu", "onnxruntime"},
    {"tensorflow-gpu", "tensorflow"},
};

// Where a tool folder keeps its environment: the usual virtual environment
// names, text-generation-webui's one-click installer's conda environment and
// Fooocus's documented one.
constexpr std::string_view kToolEnvFolders[] = {"venv", ".venv", "installer_files/env",
                                                "fooocus_env"};

// The conda installs whose envs/ (and pkgs/) Corvane looks in.
constexpr std::string_view kCondaInstalls[] = {"miniconda3", "anaconda3", "miniforge3",
                                               "mambaforge"};

// A tool folder name that starts with one of these is that tool's install.
constexpr std::string_view kToolPrefixes[] = {"stable-diffusion-webui", "sd-webui-forge",
                                              "text-generation-webui"};
// Tool folders known by their exact names.
constexpr std::string_view kToolFolders[] = {"kohya_ss", "Fooocus"};

// One place an environment may be, and the tool whose environment it is.
struct EnvPlace {
  fs::path path;
  std::string tool;  // who will not start without it
  std::string name;  // the record's name
  std::string id;    // the record's id
};

// Ids keep to one path component: spaces and slashes become "_".
std::string id_part(std::string_view text) {
  return to_lower_full(replace_all(replace_all(path_text(text), " ", "_"), "/", "_"));
}

// The tool folders Corvane knows, with the tool each belongs to.
std::vector<std::pair<fs::path, std::string>> tool_folders(const Folders& folders) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const fs::path& root : comfyui_places(folders)) {
    out.emplace_back(root / "ComfyUI", "ComfyUI");
    out.emplace_back(root / "ComfyUI_windows_portable" / "ComfyUI", "ComfyUI");
  }
  if (auto invoke = invokeai_place(folders)) out.emplace_back(*invoke, "InvokeAI");
  // The web UIs lie in the home folder or a personal folder, under their own
  // names or a fork's.
  std::vector<fs::path> roots;
  for (const fs::path& root : sd_webui_places(folders))
    if (std::ranges::find(roots, root) == roots.end()) roots.push_back(root);
  for (const fs::path& root : existing_folders(roots)) {
    ScannerOutput ignored;  // the folders themselves are other scanners' to report
    for (const FolderChild& child : folder_children(root, ignored)) {
      if (!child.is_folder) continue;
      const std::string_view name = child.name;
      const bool known =
          std::ranges::any_of(kToolPrefixes, [&](auto p) { return name.starts_with(p); }) ||
          std::ranges::find(kToolFolders, name) != std::end(kToolFolders) ||
          path_exists(fs::path(child.path) / "webui.py");
      if (known) out.emplace_back(child.path, path_text(name));
    }
  }
  return out;
}

// The folders directly inside a folder, links to folders too, with their names.
std::vector<std::pair<fs::path, std::string>> subfolders(const fs::path& folder,
                                                         ScannerOutput& out) {
  std::vector<std::pair<fs::path, std::string>> found;
  if (!path_exists(folder)) return found;
  for (const FolderChild& child : folder_children(folder, out))
    if (child.is_folder) found.emplace_back(child.path, child.name);
  return found;
}

std::vector<EnvPlace> env_places(const Folders& folders, ScannerOutput& out) {
  std::vector<EnvPlace> places;
  for (const auto& [folder, tool] : tool_folders(folders))
    for (std::string_view env : kToolEnvFolders)
      places.push_back({folder / env, tool, tool + " environment",
                        "env-" + id_part(folder.filename().native()) + "-" + id_part(env)});
  if (!folders.home) return places;
  const fs::path& home = *folders.home;
  auto add_envs_in = [&](const fs::path& envs, const std::string& kind) {
    for (auto& [path, name] : subfolders(envs, out))
      places.push_back({path, path_text(name), kind + " " + path_text(name),
                        "env-" + id_part(kind) + "-" + id_part(name)});
  };
  for (std::string_view install : kCondaInstalls) add_envs_in(home / install / "envs", "conda");
  add_envs_in(home / ".conda" / "envs", "conda");
  for (const fs::path& envs : folders.conda_envs_path) add_envs_in(envs, "conda");
  add_envs_in(home / ".virtualenvs", "virtualenv");
  add_envs_in(home / ".pyenv" / "versions", "pyenv");
  return places;
}

// The names directly in a folder (never following links below it); a
// folder that cannot be read is told in `errors`.
std::vector<std::string> names_in(const fs::path& folder, std::vector<std::string>& errors) {
  std::vector<std::string> names;
  Walker walker(folder, {.max_depth = 1, .report_errors = true});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, errors);
      continue;
    }
    if (entry->depth() == 1) names.emplace_back(entry->name());
  }
  return names;
}

// What an environment's site-packages tells of it.
struct EnvFacts {
  std::vector<std::string> frameworks;  // "torch 2.5.1+cu124", in kFrameworks order
  std::size_t nvidia_wheels = 0;
};

std::string normalized_distribution(std::string_view name) {
  std::string out = to_lower_full(name);
  std::ranges::replace(out, '_', '-');
  return out;
}

// The facts of an environment that holds an AI framework; nothing for any other.
std::optional<EnvFacts> ai_framework_facts(const fs::path& env, std::vector<std::string>& errors) {
  const fs::path lib = env / "lib";
  if (!path_exists(lib)) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& python : names_in(lib, errors)) {
    if (!python.starts_with("python3")) continue;
    const fs::path site = lib / python / "site-packages";
    if (!path_exists(site)) continue;
    auto more = names_in(site, errors);
    names.insert(names.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  std::array<std::optional<std::string>, std::size(kFrameworks)> versions;
  std::array<bool, std::size(kFrameworks)> present{};
  EnvFacts facts;
  for (const std::string& name : names) {
    for (std::size_t i = 0; i < std::size(kFrameworks); ++i)
      if (name == kFrameworks[i].folder) present[i] = true;
    constexpr std::string_view kDistInfo = ".dist-info";
    if (!name.ends_with(kDistInfo)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kDistInfo.size());
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos) continue;
    std::string distribution = normalized_distribution(stem.substr(0, dash));
    const std::string version = path_text(stem.substr(dash + 1));
    if (distribution.starts_with("nvidia-")) ++facts.nvidia_wheels;
    for (const auto& [build, framework] : kFrameworkBuilds)
      if (distribution == build) distribution = framework;
    for (std::size_t i = 0; i < std::size(kFrameworks); ++i)
      if (distribution == kFrameworks[i].distribution) versions[i] = version;
  }
  for (std::size_t i = 0; i < std::size(kFrameworks); ++i) {
    if (!present[i]) continue;
    std::string text(kFrameworks[i].distribution);
    if (versions[i]) text += " " + *versions[i];
    facts.frameworks.push_back(std::move(text));
  }
  if (facts.frameworks.empty() && facts.nvidia_wheels == 0) return std::nullopt;
  return facts;
}

std::string facts_text(const EnvFacts& facts, std::uint64_t disk_bytes) {
  std::string text;
  for (const std::string& framework : facts.frameworks) {
    if (!text.empty()) text += ", ";
    text += framework;
  }
  if (facts.nvidia_wheels > 0) {
    if (!text.empty()) text += ", ";
    text += std::to_string(facts.nvidia_wheels) +
            (facts.nvidia_wheels == 1 ? " NVIDIA wheel" : " NVIDIA wheels");
  }
  return text + " \u00b7 " + size_text(disk_bytes);
}

}  // namespace

std::vector<fs::path> python_env_places(const Folders& folders) {
  std::vector<fs::path> out;
  ScannerOutput ignored;  // told by the scan itself
  for (const EnvPlace& place : env_places(folders, ignored)) out.push_back(place.path);
  return out;
}

ScannerOutput scan_python_envs(const Folders& folders) {
  ScannerOutput out;
  RealPlaces places;
  RunningPrograms running(folders.process_table);
  for (EnvPlace& place : env_places(folders, out)) {
    // Only a folder that looks like an environment is looked into further.
    if (!path_exists(place.path / "lib")) continue;
    auto real = places.first(place.path, out.errors);
    if (!real) continue;
    auto facts = ai_framework_facts(*real, out.errors);
    if (!facts) continue;
    FolderUsage usage = folder_usage(*real, false, &out.errors, &out.references);
    const std::string facts_line = facts_text(*facts, usage.disk_bytes);
    const bool in_use = running.inside_any({place.path, *real});
    const std::string reason = in_use ? place.tool + " is running from this environment"
                                      : place.tool +
                                            " will not start until its environment is "
                                            "installed again";
    ModelEntry entry = new_model_entry(std::move(place.id), std::move(place.name),
                                       ModelSource::PythonEnv, usage.bytes, real->native(),
                                       usage.newest, std::nullopt, facts_line + "; " + reason);
    entry = with_usage_figures(std::move(entry), std::move(usage));
    entry.delete_risk = DeleteRisk::Risky;
    out.models.push_back(std::move(entry));
  }
  return out;
}

}  // namespace corvane
