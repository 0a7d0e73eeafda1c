#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"

namespace corvane {

class WalkEntry;

// Whether a file name ends with one of the (lower-case) extensions, ignoring
// case. The name is lower-cased once rather than once per extension.
inline bool has_any_extension(std::string_view name, std::span<const std::string_view> extensions) {
  const std::string lower = to_lower_full(name);
  return std::ranges::any_of(extensions,
                             [&](std::string_view ext) { return lower.ends_with(ext); });
}

// The stem of a file name with spaces as "_" and lower-cased: the text that
// several scanners put after their id prefix.
inline std::string id_stem(std::string_view name) {
  return to_lower_full(replace_all(file_stem(name), " ", "_"));
}

// A model file met by walk_model_files; name and path are path texts.
struct ModelFile {
  std::string name;
  std::string path;
  std::string_view relative;  // raw bytes below the walk's root, valid during the call only
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// Which entries a store's walk passes over, the name "hidden" meaning one that begins with ".".
enum class HiddenRule {
  Kept,             // hidden entries count like any other
  FilesSkipped,     // hidden files are passed over; hidden folders are still walked into
  SkippedBelowRoot  // every hidden entry below the root is passed over, a folder with its contents
};

// One store's rules for what a model file is.
struct ModelFileRules {
  // Whether a file name (a path text) is one of the store's.
  std::function<bool(std::string_view)> matches;
  std::uint64_t min_bytes = 0;
  HiddenRule hidden = HiddenRule::FilesSkipped;
  // A root that is itself a file counts as a model file.
  bool root_file_counts = true;
  // The error text for a file whose status cannot be read, from its path and
  // the reason; without one such a file is passed over in silence.
  std::string (*status_error)(const std::string& path, const std::string& reason) = nullptr;
  // Folders never walked into, met by any spelling (a root that is one of
  // them or lies inside one gives nothing).
  std::vector<std::filesystem::path> left_out = {};
};

// Matches names ending with one of the (lower-case) extensions, ignoring case.
inline std::function<bool(std::string_view)> extension_in(
    std::span<const std::string_view> extensions) {
  return [extensions](std::string_view name) { return has_any_extension(name, extensions); };
}

// "stat {path}: {reason}".
std::string stat_error_text(const std::string& path, const std::string& reason);

// Adds the failure that a walk's error entry reports to `errors` as
// unreadable_folder_text, unless it is an absence (is_absence): a folder
// removed while the walk went on, or a root that is not there.
void add_walk_error(const WalkEntry& entry, std::vector<std::string>& errors);

// Walks a folder (links below it not followed, but noted in out.references)
// and hands every regular file
// that the rules take, in walk order, to make; a record it returns is added,
// with the file's allocated bytes as its disk_bytes and the file among its
// shared files. Every folder that cannot be read, the root too, adds its
// unreadable_folder_text to the errors, and the walk goes on.
void walk_model_files(const std::filesystem::path& root, const ModelFileRules& rules,
                      ScannerOutput& out,
                      const std::function<std::optional<ModelEntry>(ModelFile&&)>& make);

// The bytes of the regular files under a folder, to any depth (links not
// followed), and the newest of their modification times (0 when none). A
// file with several names in the folder counts once. disk_bytes is what the
// whole tree takes on disk, folders and links included, as `du -sB1` tells.
struct FolderUsage {
  std::uint64_t bytes = 0;
  std::int64_t newest = 0;
  std::uint64_t disk_bytes = 0;
  // The newest of the files' access times: when any of them was last read.
  std::optional<std::int64_t> newest_access;
  // The files with more than one name: other records may reach them too.
  std::vector<SharedFile> shared_files;
  // Its content units, when asked for.
  std::vector<ContentUnit> units;
};
// With `errors`, every folder below that cannot be read adds its
// unreadable_folder_text there; with `links`, every link below that points
// out of the folder is noted there.
// With `each_file`, every regular file counted (each once) is handed to it
// with its status, in walk order, so a caller learns what it needs of the
// files in the same walk.
using EachFile = std::function<void(const WalkEntry&, const struct stat&)>;
FolderUsage folder_usage(const std::filesystem::path& folder, bool with_units = false,
                         std::vector<std::string>* errors = nullptr,
                         std::vector<Reference>* links = nullptr, const EachFile& each_file = {});

// The record of a folder measured by folder_usage, given the folder's
// on-disk bytes, shared files and last use.
ModelEntry with_usage_figures(ModelEntry entry, FolderUsage&& usage);

}  // namespace corvane
