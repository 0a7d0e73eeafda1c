/*
 * Finds the .gguf model files in the folder that llamacpp_place picks and joins the parts of each
 * split model into one record. scan_llamacpp checks that the folder is reachable and walks it with
 * walk_model_files under kRules, building one record per file. join_split_parts then runs over the
 * whole list, since it needs every part's record. After that, mark_in_use_when_running sees the
 * joined records.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/access_times.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

constexpr const char* kDescription =
    "Model downloaded by llama.cpp (-hf or --model-url). Safe to delete; llama.cpp downloads it "
    "again when asked for it.";
constexpr std::string_view kExtensions[] = {".gguf"};

// Any size counts. Hidden files are passed over, but hidden folders are still walked into. A root
// that is itself a file gives nothing. A file whose status cannot be read is reported through
// stat_error_text.
const ModelFileRules kRules{.matches = extension_in(kExtensions),
                            .min_bytes = 0,
                            .hidden = HiddenRule::FilesSkipped,
                            .root_file_counts = false,
                            .status_error = stat_error_text};

}  // namespace

// LLAMA_CACHE, else $XDG_CACHE_HOME/llama.cpp, else ~/.cache/llama.cpp.
std::optional<fs::path> llamacpp_place(const Folders& folders) {
  if (folders.llama_cache) return folders.llama_cache;
  if (folders.xdg_cache_home_raw) return *folders.xdg_cache_home_raw / "llama.cpp";
  if (folders.cache) return *folders.cache / "llama.cpp";
  return std::nullopt;
}

namespace {

// A split model's parts are named "{name}-{part:05}-of-{count:05}.gguf";
// gives "{name}.gguf" and the count text for such a name.
std::optional<std::pair<std::string, std::string>> split_name(std::string_view name) {
  // The suffix has a fixed length of 20: a dash, five digits, "-of-", five digits and ".gguf".
  constexpr std::size_t kTail = std::string_view("-00001-of-00003.gguf").size();
  if (name.size() <= kTail || !has_extension(name, ".gguf")) return std::nullopt;
  const std::string_view tail = name.substr(name.size() - kTail);
  auto digits = [](std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  };
  // Offsets within the tail: 0 is the dash, 1 to 5 the part number, 6 to 9 "-of-", and 10 to 14
  // the count.
  if (tail[0] != '-' || !digits(tail.substr(1, 5)) || tail.substr(6, 4) != "-of-" ||
      !digits(tail.substr(10, 5)))
    return std::nullopt;
  // For "model-00002-of-00003.gguf" this gives {"model.gguf", "00003"}. The part number is
  // dropped, so every part gives the same pair.
  return std::pair{std::string(name.substr(0, name.size() - kTail)) + ".gguf",
                   std::string(tail.substr(10, 5))};
}

// Joins the parts of each split model into the record of its first part.
void join_split_parts(std::vector<ModelEntry>& models) {
  // The NUL separators keep parts apart when same-named models lie in different folders or have
  // different counts. The mapped value is the record's index in joined.
  std::map<std::string, std::size_t> first_part;  // folder, name and count -> record
  std::vector<ModelEntry> joined;
  for (auto& m : models) {
    auto split = split_name(m.name);
    if (!split) {
      joined.push_back(std::move(m));
      continue;
    }
    const std::string key = fs::path(m.primary_path).parent_path().native() + '\0' + split->first +
                            '\0' + split->second;
    // The first part met in listing order opens the record, under the joined name and id. Later
    // parts with the same key only add to that record.
    auto [it, inserted] = first_part.try_emplace(key, joined.size());
    if (inserted) {
      m.id = "llamacpp-" + id_stem(split->first);
      m.name = split->first;
      joined.push_back(std::move(m));
      continue;
    }
    ModelEntry& whole = joined[it->second];
    whole.size_bytes += m.size_bytes;
    whole.reclaimable_bytes += m.reclaimable_bytes;
    whole.disk_bytes += m.disk_bytes;
    whole.last_modified = std::max(whole.last_modified, m.last_modified);
    whole.last_used = later_access(whole.last_used, m.last_used);
    whole.all_paths.push_back(m.primary_path);
    whole.shared_files.push_back(m.shared_files.front());
    // This is recomputed from the summed size, so a model made of small parts can still be large.
    whole.is_large = is_large_size(whole.size_bytes);
  }
  // Parts come in listing order; the first part names the record.
  for (auto& m : joined) {
    // The part numbers are zero-padded, so "-00001-" sorts before "-00002-". The primary path
    // becomes the lowest-numbered part's path, whichever part was met first.
    std::ranges::sort(m.all_paths);
    m.primary_path = m.all_paths.front();
    // A record with one path keeps its description as it was. Three parts append " Split into 3
    // parts.".
    if (m.all_paths.size() > 1)
      m.description =
          *m.description + " Split into " + std::to_string(m.all_paths.size()) + " parts.";
  }
  models = std::move(joined);
}

}  // namespace

ScannerOutput scan_llamacpp(const Folders& folders) {
  ScannerOutput out;
  auto cache = reachable_folder(llamacpp_place(folders), out.errors);
  if (!cache) return out;
  // The id comes from id_stem, so "My Model.gguf" gets "llamacpp-my_model".
  walk_model_files(*cache, kRules, out, [](ModelFile&& file) {
    auto quantization = detect_quantization(file.name);
    return new_model_entry("llamacpp-" + id_stem(file.name), file.name, ModelSource::LlamaCpp,
                           file.size, std::move(file.path), file.modified, std::move(quantization),
                           kDescription);
  });
  join_split_parts(out.models);
  mark_in_use_when_running(folders, ModelSource::LlamaCpp, out.models);
  return out;
}

}  // namespace corvane
