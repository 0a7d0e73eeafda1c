// Model runners kept in containers and app sandboxes: the container model
// runner's store, RamaLama's store, and the Flatpak data of apps laid out
// like a store Corvane knows (an Ollama front end's own Ollama store, GPT4All,
// Jan), read by that store's own scanner.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_files.hpp"
#include "core/fd.hpp"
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

constexpr const char* kRunnerText =
    "Models pulled by the container model runner; downloaded again when a model is pulled";
constexpr const char* kRamaLamaText =
    "Models pulled by RamaLama; downloaded again when a model is pulled";

// The stores an app's sandbox may hold, each read by its own scanner.
struct SandboxedStore {
  ModelSource source;
  ScannerFn scan;
};
constexpr SandboxedStore kSandboxedStores[] = {
    {ModelSource::Ollama, scan_ollama},     {ModelSource::HuggingFace, scan_huggingface},
    {ModelSource::LlamaCpp, scan_llamacpp}, {ModelSource::Gpt4All, scan_gpt4all},
    {ModelSource::Jan, scan_jan},
};

// The folders an app sees as its own in its sandbox: Flatpak points the XDG
// folders into ~/.var/app/{app id}; the home-based stores (~/.ollama, ~/jan)
// are looked for in its data folder, where the apps put them.
Folders sandbox_folders(const Folders& host, const fs::path& app) {
  Folders f;
  f.home = app / "data";
  f.config = app / "config";
  f.cache = app / "cache";
  f.data = app / "data";
  f.xdg_cache_home = app / "cache";
  f.xdg_cache_home_raw = app / "cache";
  f.ollama_system_roots.clear();
  f.ollama_server = host.ollama_server;
  f.process_table = host.process_table;
  f.tool_ports = host.tool_ports;
  return f;
}

// An app id's last part, as its launcher names the app ("com.jeffser.Alpaca": "Alpaca").
std::string app_name(std::string_view id) {
  const auto dot = id.rfind('.');
  return path_text(dot == std::string_view::npos ? id : id.substr(dot + 1));
}

// Whether a process of the app runs: a sandboxed process's root holds
// /.flatpak-info, whose "name=" line is its app id.
bool app_running(const fs::path& process_table, std::string_view app_id) {
  Walker walker(process_table.empty() ? fs::path("/proc") : process_table, {.max_depth = 1});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->depth() != 1 || !entry->is_dir()) continue;
    UniqueFd process(
        ::openat(entry->at_fd(), entry->at_name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) continue;  // ended meanwhile
    // "root" is the process's own view of "/": followed on purpose.
    auto info = read_small_file(process.get(), "root/.flatpak-info", {.follow_links = true});
    if (!info) continue;
    const std::string wanted = "name=" + std::string(app_id);
    std::size_t start = 0;
    while (start < info->size()) {
      std::size_t end = info->find('\n', start);
      if (end == std::string::npos) end = info->size();
      if (std::string_view(*info).substr(start, end - start) == wanted) return true;
      start = end + 1;
    }
  }
  return false;
}

std::optional<fs::path> runner_place(const Folders& folders) {
  if (folders.models_path) return folders.models_path;
  if (folders.home) return *folders.home / ".docker" / "models";
  return std::nullopt;
}

std::optional<fs::path> ramalama_place(const Folders& folders) {
  if (folders.data) return *folders.data / "ramalama";
  return std::nullopt;
}

std::optional<fs::path> flatpak_apps(const Folders& folders) {
  if (folders.home) return *folders.home / ".var" / "app";
  return std::nullopt;
}

// A whole runner's store as one record, Risky while the runner runs.
void add_runner_store(const std::optional<fs::path>& place, const char* id, const char* name,
                      const char* description, const Folders& folders, RealPlaces& places,
                      ScannerOutput& out) {
  if (!place) return;
  auto real = places.first(*place, out.errors);
  if (!real) return;
  auto record = folder_record(id, name, ModelSource::Sandboxed, *real, description, out);
  if (!record) return;
  std::vector<ModelEntry> one{std::move(*record)};
  mark_in_use_when_running(folders, ModelSource::Sandboxed, one);
  out.models.push_back(std::move(one.front()));
}

}  // namespace

std::vector<fs::path> sandbox_places(const Folders& folders) {
  std::vector<fs::path> out;
  for (const auto& place : {runner_place(folders), ramalama_place(folders), flatpak_apps(folders)})
    if (place) out.push_back(*place);
  return out;
}

ScannerOutput scan_sandboxes(const Folders& folders) {
  ScannerOutput out;
  RealPlaces places;
  add_runner_store(runner_place(folders), "sandbox-docker-models", "Docker Model Runner models",
                   kRunnerText, folders, places, out);
  add_runner_store(ramalama_place(folders), "sandbox-ramalama", "RamaLama models", kRamaLamaText,
                   folders, places, out);
  const auto apps = flatpak_apps(folders);
  if (!apps || !path_exists(*apps)) return out;
  for (const FolderChild& app : folder_children(*apps, out)) {
    if (!app.is_folder || app.name.starts_with(".")) continue;
    const Folders inside = sandbox_folders(folders, app.path);
    const std::string app_id = path_text(app.name);
    std::vector<ModelEntry> found;
    for (const SandboxedStore& store_scanner : kSandboxedStores) {
      ScannerOutput got = store_scanner.scan(inside);
      const std::string where =
          std::string(store(store_scanner.source).label) + " (" + app_name(app_id) + " sandbox)";
      for (ModelEntry& m : got.models) {
        m.id = "flatpak-" + to_lower_full(app_id) + "-" + m.id;
        m.source = ModelSource::Sandboxed;
        m.description = m.description ? where + "; " + *m.description : where;
        found.push_back(std::move(m));
      }
      for (auto& error : got.errors) add_error_once(out.errors, std::move(error));
      std::ranges::move(got.references, std::back_inserter(out.references));
    }
    if (!found.empty() && app_running(folders.process_table, app_id)) mark_in_use(found);
    std::ranges::move(found, std::back_inserter(out.models));
  }
  return out;
}

}  // namespace corvane
