#include "scanners/tool_stores.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "core/access_times.hpp"
#include "core/app_files.hpp"
#include "core/content_units.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"
#include "scanners/ollama.hpp"

namespace corvane {

std::vector<FolderChild> folder_children(const std::filesystem::path& folder, ScannerOutput& out) {
  std::vector<FolderChild> children;
  Walker walker(folder, {.max_depth = 1, .report_errors = true});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, out.errors);
      continue;
    }
    if (entry->depth() == 0) continue;
    FolderChild child;
    child.path = entry->path();
    child.name = std::string(entry->name());
    if (entry->is_symlink()) {
      auto target = stat_path(entry->path(), true);
      if (!target) continue;
      child.status = *target;
    } else {
      auto status = entry->status();
      if (!status) continue;
      child.status = *status;
    }
    child.is_folder = S_ISDIR(child.status.st_mode);
    child.is_file = S_ISREG(child.status.st_mode) && !entry->is_symlink();
    children.push_back(std::move(child));
  }
  return children;
}

ModelEntry file_record(std::string id, std::string name, ModelSource source,
                       const FolderChild& file, std::optional<std::string> quantization,
                       std::optional<std::string> description) {
  const auto size = static_cast<std::uint64_t>(file.status.st_size);
  ModelEntry entry = new_model_entry(std::move(id), std::move(name), source, size, file.path,
                                     modified_seconds(&file.status), std::move(quantization),
                                     std::move(description));
  entry.disk_bytes = allocated_bytes(file.status);
  entry.last_used = accessed_seconds(file.status);
  entry.shared_files.push_back(shared_file(file.status, size));
  note_content_unit(entry, file.path, file.status);
  return entry;
}

std::optional<ModelEntry> folder_record(std::string id, std::string name, ModelSource source,
                                        const std::filesystem::path& folder,
                                        std::optional<std::string> description,
                                        ScannerOutput& out) {
  FolderUsage usage = folder_usage(folder, true, &out.errors, &out.references);
  if (usage.bytes == 0) return std::nullopt;
  return with_usage_figures(
      new_model_entry(std::move(id), std::move(name), source, usage.bytes, folder.native(),
                      usage.newest, std::nullopt, std::move(description)),
      std::move(usage));
}

namespace {

void find_units_in(const std::vector<FolderChild>& children, int depth, const ModelUnitRules& rules,
                   ScannerOutput& out, const std::function<void(const FolderChild&)>& add_folder,
                   const std::function<void(const FolderChild&)>& add_file) {
  for (const FolderChild& child : children) {
    if (child.name.starts_with(".") || !child.is_folder || depth >= rules.max_depth) continue;
    const std::vector<FolderChild> inner = folder_children(child.path, out);
    const bool model_folder = std::ranges::any_of(inner, [&](const FolderChild& c) {
      return c.is_file &&
             std::ranges::find(rules.markers, std::string_view(c.name)) != rules.markers.end();
    });
    if (model_folder)
      add_folder(child);
    else
      find_units_in(inner, depth + 1, rules, out, add_folder, add_file);
  }
  for (const FolderChild& child : children) {
    if (child.name.starts_with(".") || !child.is_file) continue;
    if (!has_any_extension(path_text(child.name), rules.extensions)) continue;
    if (static_cast<std::uint64_t>(child.status.st_size) < rules.min_file_bytes) continue;
    add_file(child);
  }
}

}  // namespace

void find_model_units(const std::filesystem::path& root, const ModelUnitRules& rules,
                      ScannerOutput& out, const std::function<void(const FolderChild&)>& add_folder,
                      const std::function<void(const FolderChild&)>& add_file) {
  find_units_in(folder_children(root, out), 0, rules, out, add_folder, add_file);
}

bool program_running(const std::filesystem::path& process_table,
                     std::span<const std::string_view> names) {
  Walker walker(process_table.empty() ? std::filesystem::path("/proc") : process_table,
                {.max_depth = 1});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->depth() != 1 || !entry->is_dir()) continue;
    const std::string_view pid = entry->name();
    if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto text = read_small_file(AT_FDCWD, std::filesystem::path(entry->path()) / "comm");
    if (!text) continue;
    std::string_view comm = *text;
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
    if (std::ranges::find(names, comm) != names.end()) return true;
  }
  return false;
}

bool local_port_answers(std::uint16_t port) {
  const ServerAddress local;
  return tcp_port_answers(local.ipv4, port, local.probe_timeout);
}

void mark_in_use(std::vector<ModelEntry>& models) {
  for (auto& m : models) m.delete_risk = DeleteRisk::Risky;
}

void mark_in_use_when_running(const Folders& folders, ModelSource source,
                              std::vector<ModelEntry>& models) {
  if (models.empty()) return;
  const std::uint16_t port = folders.tool_ports[store_index(source)];
  const auto programs = names_of(store(source).programs);
  if ((port != 0 && local_port_answers(port)) ||
      (!programs.empty() && program_running(folders.process_table, programs)))
    mark_in_use(models);
}

std::string name_below(const fs::path& root, const std::string& path) {
  const std::string& base = root.native();
  if (path.size() > base.size() + 1 && path.starts_with(base))
    return path_text(path.substr(base.size() + 1));
  return path_text(fs::path(path).filename().native());
}

}  // namespace corvane
