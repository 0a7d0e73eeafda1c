/*
 * Finds ComfyUI installs under the home, data and personal folders, reports the model files in
 * their models type folders and in the folders their extra_model_paths.yaml adds, and notes which
 * saved workflows use each file. scan_comfyui first grows one list of bases: the installs come
 * first, each install's extra paths are appended after them, and install_bases records which bases
 * belong to which install. Every existing base is walked through the fixed table of type folders,
 * and each model file becomes a record and is also kept as a WalkedModel. Finally each install's
 * workflows are parsed as JSON and matched against the walked files of that install's own bases,
 * by widget value or by model-list entry. The line reader of the YAML file is public so it can be
 * called on text alone.
 */
#include <glib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/comfyui_paths.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

// Home first, then the data folder, then each personal folder; nothing is removed when two of them
// name the same place.
std::vector<fs::path> comfyui_places(const Folders& folders) {
  std::vector<fs::path> roots;
  if (folders.home) roots.push_back(*folders.home);
  if (folders.data) roots.push_back(*folders.data);
  for (const auto& folder : folders.personal) roots.push_back(folder);
  return roots;
}

namespace {

// Passed to walk_model_files through kRules, so files under 1,000,000 bytes are not reported.
constexpr std::uint64_t kMinimumBytes = 1'000'000;

struct ModelFolder {
  const char* subfolder;
  const char* description;
};

constexpr ModelFolder kModelFolders[] = {
    {"models/checkpoints", "Stable Diffusion checkpoint"},
    {"models/loras", "LoRA adapter"},
    {"models/vae", "VAE model"},
    {"models/controlnet", "ControlNet model"},
    {"models/unet", "UNet model"},
    {"models/diffusion_models", "Diffusion model"},
    {"models/clip", "CLIP model"},
    {"models/text_encoders", "Text encoder"},
    {"models/upscale_models", "Upscale model"},
    {"models/embeddings", "Textual inversion embedding"},
    {"models/diffusers", "Diffusers model"},
};

constexpr std::string_view kExtensions[] = {".safetensors", ".ckpt", ".pt",
                                            ".pth",         ".bin",  ".gguf"};

// Files are matched by the extensions above, and hidden files are skipped.
const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = kMinimumBytes,
                            .hidden = HiddenRule::FilesSkipped,
                            .status_error = stat_error_text};

// Unicode White_Space: GLib's spaces plus the two controls it leaves out.
bool is_white_space(gunichar c) {
  return c == 0x0B || c == 0x85 || g_unichar_isspace(c);
}

// Trims white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  // Steps by UTF-8 characters rather than bytes, so a multibyte space character at either end is
  // removed whole; the text must be valid UTF-8, which comfyui_extra_base_paths checks before
  // trimming.
  auto is_space_at = [](const char* p) { return is_white_space(g_utf8_get_char(p)); };
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && is_space_at(begin)) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Null when no character starts before `end`, which ends the loop.
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !is_space_at(last)) break;
    end = last;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Removes every repeat at both ends, and ends need not match: "\"x" gives "x".
std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Two layouts per root, root/ComfyUI and root/ComfyUI_windows_portable/ComfyUI, kept in root
// order.
std::vector<fs::path> installs(const Folders& folders, std::vector<std::string>& errors) {
  std::vector<fs::path> found;
  for (const auto& root : comfyui_places(folders)) {
    for (fs::path candidate : {root / "ComfyUI", root / "ComfyUI_windows_portable" / "ComfyUI"})
      if (reachable(candidate, errors)) found.push_back(std::move(candidate));
  }
  return found;
}

// The existing folders named by "base_path:" lines of an install's
// extra_model_paths.yaml.
void add_extra_base_paths(const fs::path& install, const std::optional<fs::path>& home,
                          std::vector<fs::path>& out, std::vector<std::string>& errors) {
  // A missing or unreadable file adds no base and no error; links to the file are followed.
  auto text = read_small_file(AT_FDCWD, install / "extra_model_paths.yaml", {.follow_links = true});
  if (!text) return;
  // Paths that reachable rejects are dropped; a path already in the list is not looked for, so it
  // may be added again.
  for (auto& path : comfyui_extra_base_paths(*text, home))
    if (reachable(path, errors)) out.push_back(std::move(path));
}

// A model file a walk of a models type folder met.
struct WalkedModel {
  // The index is into walked_bases, the list the walk used, not into the longer list of bases.
  std::size_t base;       // in the scan's list of bases
  std::string_view type;  // "checkpoints", "loras", ...
  std::string relative;   // below the type folder, "/" between folders
  std::string path;       // exact bytes
};

// Workflows saved on Windows name folders with "\".
std::string forward_slashes(std::string text) {
  // A widget value of "checkpoints\\sd.safetensors" becomes "checkpoints/sd.safetensors", the form
  // the walk gives `relative`.
  return replace_all(std::move(text), "\\", "/");
}

// What a workflow names: the strings of its nodes' widgets (a loader's file
// name among them), and the entries of its model list as type folder and
// file.
struct WorkflowNames {
  std::unordered_set<std::string> widget_values;
  std::unordered_set<std::string> listed;  // "{directory}/{name}"
};

void add_node_values(const nlohmann::json& nodes, WorkflowNames& names) {
  if (!nodes.is_array()) return;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    // Iterating an object visits its values, so widgets kept by name are read the same way as a
    // list; values that are not strings are ignored.
    auto values = node.find("widgets_values");
    // Most nodes keep a list; some keep their widgets by name.
    if (values == node.end() || !(values->is_array() || values->is_object())) continue;
    for (const auto& value : *values)
      if (value.is_string()) names.widget_values.insert(forward_slashes(value.get<std::string>()));
  }
}

WorkflowNames workflow_names(const nlohmann::json& doc) {
  WorkflowNames names;
  // A missing "nodes" gives a null value, which add_node_values passes over.
  add_node_values(doc.value("nodes", nlohmann::json()), names);
  // Nodes grouped into a subgraph are kept in its definition.
  auto definitions = doc.find("definitions");
  if (definitions != doc.end() && definitions->is_object()) {
    auto subgraphs = definitions->find("subgraphs");
    if (subgraphs != definitions->end() && subgraphs->is_array())
      for (const auto& graph : *subgraphs)
        if (graph.is_object()) add_node_values(graph.value("nodes", nlohmann::json()), names);
  }
  auto models = doc.find("models");
  if (models != doc.end() && models->is_array()) {
    for (const auto& model : *models) {
      if (!model.is_object()) continue;
      auto name = model.find("name");
      auto directory = model.find("directory");
      if (name == model.end() || !name->is_string() || directory == model.end() ||
          !directory->is_string())
        continue;
      // Directory "loras" and name "a.safetensors" give "loras/a.safetensors", compared with the
      // type and relative path of a walked file.
      names.listed.insert(
          forward_slashes(directory->get<std::string>() + "/" + name->get<std::string>()));
    }
  }
  return names;
}

std::string damaged_workflow_text(const std::string& path, const std::string& reason) {
  return "Cannot read the ComfyUI workflow " + path_text(path) + ": " + reason;
}

// The workflows saved in an install: user/{user}/workflows, to any depth.
// Each names the model files of the install's bases it loads.
void note_workflow_users(const fs::path& install, std::span<const std::size_t> bases,
                         const std::vector<WalkedModel>& walked, ScannerOutput& out) {
  const fs::path users = install / "user";
  // Errors of listing the user folder go here and are dropped with it.
  ScannerOutput quiet;  // a user folder that cannot be read holds no model of ours
  for (const FolderChild& user : folder_children(users, quiet)) {
    if (!user.is_folder) continue;
    // max_depth bounds how deep the walk goes into each user's workflows folder.
    Walker walk(fs::path(user.path) / "workflows", {.max_depth = 8, .report_errors = true});
    while (const WalkEntry* e = walk.next()) {
      if (e->error()) {
        add_walk_error(*e, out.errors);
        continue;
      }
      if (!e->is_file() || !has_any_extension(e->name(), std::array{std::string_view(".json")}))
        continue;
      // Read through the walk's own folder descriptor and the entry's name in it.
      auto text = read_small_file(e->at_fd(), e->at_name(), {.follow_links = true});
      if (!text) {
        out.errors.push_back(damaged_workflow_text(e->path(), text.error().message));
        continue;
      }
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(*text);
      } catch (const nlohmann::json::exception& error) {
        out.errors.push_back(damaged_workflow_text(e->path(), reader_message(error)));
        continue;
      }
      if (!doc.is_object()) {
        out.errors.push_back(damaged_workflow_text(e->path(), "a workflow must be a JSON object"));
        continue;
      }
      const WorkflowNames names = workflow_names(doc);
      for (const WalkedModel& model : walked) {
        // Only files of bases this install loads count, so a workflow never claims another
        // install's models.
        if (std::ranges::find(bases, model.base) == bases.end()) continue;
        // Either form of naming is enough; a workflow is noted once for each model file it names.
        if (names.widget_values.contains(model.relative) ||
            names.listed.contains(std::string(model.type) + "/" + model.relative))
          note_user(out.references, kComfyWorkflowUser, e->path(), std::string(e->name()),
                    model.path);
      }
    }
  }
}

}  // namespace

// The file is read line by line, not as YAML: every "base_path:" line counts,
// whatever section it stands in.
std::vector<fs::path> comfyui_extra_base_paths(std::string_view text,
                                               const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  // trim relies on valid UTF-8, so such text is rejected here before any line is split.
  if (path_text(text) != text) return out;  // not UTF-8
  constexpr std::string_view kKey = "base_path:";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = trim(rest.substr(0, newline));
    // A last line without a newline is still read; trimming also removes a carriage return before
    // the newline.
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    // Only the trimmed start is tested: "  base_path: x" counts, while "# base_path: x" and
    // "base_path : x" do not.
    if (!line.starts_with(kKey)) continue;
    // Double quotes are stripped before single ones: "'\"x\"'" keeps its inner double quotes and
    // gives "\"x\"".
    std::string_view value = strip_char(strip_char(trim(line.substr(kKey.size())), '"'), '\'');
    if (value.empty()) continue;
    // With home /home/u, "~/models" gives /home/u/models; without a home, or for a bare "~", the
    // value is kept as written.
    if (value.size() > 1 && value[0] == '~' && (value[1] == '/' || value[1] == '\\') && home)
      out.push_back(*home / value.substr(2));
    else
      out.emplace_back(value);
  }
  return out;
}

ScannerOutput scan_comfyui(const Folders& folders) {
  ScannerOutput out;
  // At first only the installs; install_count keeps the length of that prefix while extra paths
  // are appended behind it.
  std::vector<fs::path> bases = installs(folders, out.errors);
  const std::size_t install_count = bases.size();
  // The bases each install loads models from: itself and its extra ones.
  std::vector<std::vector<fs::path>> install_bases(install_count);
  for (std::size_t i = 0; i < install_count; ++i) {
    // A copy, because add_extra_base_paths appends to `bases` and may move its elements.
    const fs::path install = bases[i];
    const std::size_t before = bases.size();
    add_extra_base_paths(install, folders.home, bases, out.errors);
    install_bases[i].push_back(install);
    // The slice from `before` to the end holds just this install's extra paths.
    install_bases[i].insert(install_bases[i].end(), bases.begin() + static_cast<long>(before),
                            bases.end());
  }

  // The walk and every base index below use this list, so WalkedModel::base and `loaded` both
  // point into it.
  const std::vector<fs::path> walked_bases = existing_folders(bases);
  std::vector<WalkedModel> walked;
  for (std::size_t b = 0; b < walked_bases.size(); ++b) {
    const fs::path& base = walked_bases[b];
    for (const auto& row : kModelFolders) {
      const fs::path folder = base / row.subfolder;
      // An install whose models folder cannot be searched is told once, not per row.
      if (!reachable(folder, out.errors)) continue;
      // "models/" is seven characters, so "models/loras" gives "loras", the form a workflow's
      // model list names directories by.
      const std::string_view type = std::string_view(row.subfolder).substr(7);  // after "models/"
      walk_model_files(folder, kRules, out, [&](ModelFile&& file) {
        // Recorded before the entry is built, because the lines after it move file.name and
        // file.path.
        walked.push_back({b, type, std::string(file.relative), file.path});
        std::string id = "comfy-" + id_stem(file.name);
        return new_model_entry(std::move(id), std::move(file.name), ModelSource::ComfyUi, file.size,
                               std::move(file.path), file.modified, std::nullopt, row.description);
      });
    }
  }

  for (std::size_t i = 0; i < install_count; ++i) {
    std::vector<std::size_t> loaded;
    for (std::size_t b = 0; b < walked_bases.size(); ++b)
      if (std::ranges::any_of(install_bases[i],
                              [&](const fs::path& p) { return same_path(p, walked_bases[b]); }))
        loaded.push_back(b);
    // front() is the install itself, pushed before its extra paths, and only there are workflows
    // looked for.
    note_workflow_users(install_bases[i].front(), loaded, walked, out);
  }
  return out;
}

}  // namespace corvane
