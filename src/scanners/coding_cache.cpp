/*
 * Finds the caches and per-project folders that AI coding assistants keep under the home and
 * config folders, and reports each as a model record when its files hold at least 100,000 bytes.
 * One fixed table drives both entry points: coding_cache_places lists the table's paths for other
 * code to use, and scan_coding_caches walks the same rows. A row either becomes one record for the
 * whole folder or, when marked per project, one record per visible child folder. Record ids are
 * built from the tool and item names lowercased with spaces removed, and folders that cannot be
 * read add errors to the output instead of ending the scan.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "core/walk.hpp"
#include "scanners/model_files.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

// Compared with the summed file bytes in measure, so a folder of 99,999 bytes gives no record.
constexpr std::uint64_t kMinimumBytes = 100'000;

enum class Base { Home, Config };

// One row of the table: the base folder `relative` hangs from, the tool and item that form the
// title and id, whether each child folder is a record of its own, and the text shown with it.
struct CacheFolder {
  Base base;
  const char* relative;
  const char* tool;
  const char* item;
  bool per_project;
  const char* description;
};

constexpr const char* kCursorAppCache =
    "Cursor application cache (downloaded assets, GPU cache). Safe to delete.";

// Copilot keeps its folder under ~/.config even when XDG_CONFIG_HOME points
// elsewhere, so its row is based on the home folder.
constexpr CacheFolder kCacheFolders[] = {
    {Base::Home, ".cursor/chat", "Cursor", "Chat History", false,
     "AI conversation history from Cursor IDE. Safe to delete \u2014 only removes past chats."},
    {Base::Config, "Cursor/User/workspaceStorage", "Cursor", "Workspace Index", true,
     "Per-project code embeddings and AI context built by Cursor. Rebuilds automatically when "
     "you reopen the project."},
    {Base::Config, "Cursor/Cache", "Cursor", "App Cache", false, kCursorAppCache},
    {Base::Config, "Cursor/CachedData", "Cursor", "Code Cache", false, kCursorAppCache},
    {Base::Home, ".claude/projects", "Claude Code", "Project Memory", true,
     "Per-project memory and conversation summaries saved by Claude Code. Deleting removes AI "
     "context for those projects."},
    {Base::Home, ".continue", "Continue.dev", "Model Cache", false,
     "Continue.dev assistant cache including downloaded model data and conversation history."},
    {Base::Home, ".codeium", "Windsurf / Codeium", "AI Cache", false,
     "Windsurf / Codeium AI assistant cache including completions and local index."},
    {Base::Home, ".config/github-copilot", "GitHub Copilot", "Config Cache", false,
     "GitHub Copilot configuration and local cache."},
};

// Only spaces are removed: "Claude Code" becomes "claudecode", while "Windsurf / Codeium" becomes
// "windsurf/codeium" with its slash kept.
std::string key_of(std::string_view text) {
  std::string key = to_lower_full(text);
  std::erase(key, ' ');
  return key;
}

// A reference into `folders`: an unknown base stays an empty optional, and callers skip that row.
const std::optional<fs::path>& base_folder(const Folders& folders, Base base) {
  return base == Base::Home ? folders.home : folders.config;
}

// Folder names of these lengths are hashes or UUIDs: shown by their start.
std::string project_label(std::string_view child) {
  // utf8_prefix keeps eight characters, so a 36-character name shows as its first eight and an
  // ellipsis in parentheses, while any other length is shown whole after a middle dot.
  if (child.size() == 32 || child.size() == 36)
    return " (" + std::string(utf8_prefix(child, 8)) + "\u2026)";
  return " \u00b7 " + std::string(child);
}

// Adds a record for the folder when its regular files hold enough bytes.
void measure(const fs::path& folder, std::string id, std::string name, const char* description,
             ScannerOutput& out) {
  // Errors and references go straight into the output, so they are kept even when the folder then
  // falls under the threshold and no record is added.
  FolderUsage usage = folder_usage(folder, false, &out.errors, &out.references);
  if (usage.bytes < kMinimumBytes) return;
  ModelEntry entry =
      new_model_entry(std::move(id), std::move(name), ModelSource::CodingCache, usage.bytes,
                      folder.native(), usage.newest, std::nullopt, description);
  out.models.push_back(with_usage_figures(std::move(entry), std::move(usage)));
}

// The visible folders directly in a folder (links to folders count), in
// listing order; a folder that cannot be read adds its error.
std::vector<std::pair<fs::path, std::string>> project_folders(const fs::path& folder,
                                                              std::vector<std::string>& errors) {
  std::vector<std::pair<fs::path, std::string>> children;
  // With report_errors set, unreadable places come back as entries of their own, which the loop
  // turns into error texts.
  Walker walker(folder, {.report_errors = true});
  while (const WalkEntry* entry = walker.next()) {
    if (entry->error()) {
      add_walk_error(*entry, errors);
      continue;
    }
    // Depth 0 is the folder being listed; only its children are wanted.
    if (entry->depth() == 0) continue;
    // Called for every child before the hidden-name check, so the walk stays one level deep and
    // never enters hidden folders either.
    walker.skip_current_dir();
    if (entry->name().starts_with(".")) continue;
    bool is_folder = entry->is_dir();
    // A link is not a folder entry itself: stat follows it, so a link to a folder counts and a
    // link whose target cannot be read does not.
    if (entry->is_symlink()) {
      auto target = stat_path(entry->path());
      is_folder = target && S_ISDIR(target->st_mode);
    }
    if (is_folder) children.emplace_back(entry->path(), path_text(entry->name()));
  }
  return children;
}

}  // namespace

// The same paths the scan would look at, in table order, without checking that they exist; rows
// with an unknown base are left out.
std::vector<fs::path> coding_cache_places(const Folders& folders) {
  std::vector<fs::path> out;
  for (const auto& row : kCacheFolders)
    if (const auto& base = base_folder(folders, row.base)) out.push_back(*base / row.relative);
  return out;
}

ScannerOutput scan_coding_caches(const Folders& folders) {
  ScannerOutput out;
  for (const auto& row : kCacheFolders) {
    const auto& base = base_folder(folders, row.base);
    if (!base) continue;
    const fs::path folder = *base / row.relative;
    // A folder that reachable rejects is skipped; whatever it reports lands in out.errors.
    if (!reachable(folder, out.errors)) continue;
    const std::string tool_key = key_of(row.tool);
    const std::string title = std::string(row.tool) + " \u2014 " + row.item;
    if (!row.per_project) {
      measure(folder, "cache-" + tool_key + "-" + key_of(row.item), title, row.description, out);
      continue;
    }
    // Each child's id uses its name as it stands, so "cache-claudecode-" followed by the child
    // folder's name, while the title gets the shortened project_label.
    for (const auto& [child, name] : project_folders(folder, out.errors))
      measure(child, "cache-" + tool_key + "-" + name, title + project_label(name), row.description,
              out);
  }
  return out;
}

}  // namespace corvane
