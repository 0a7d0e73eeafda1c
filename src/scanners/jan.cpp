/*
 * Finds Jan's models in each existing models folder of Jan's data places, and notes files that Jan
 * model folders name outside themselves. find_model_units calls back once per model folder (one
 * holding a model.json, model.yml or model.yaml marker) and once per .gguf file of any size. Each
 * becomes a record whose id is its name below the models folder, lowercased, with slashes as
 * underscores. For each folder, its marker files are read first: model.json through a JSON parser,
 * the YAML markers line by line. Every absolute local path they name outside the folder is noted
 * as a user. Last, entries are marked in use when Jan is running.
 */
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_files.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanner_places.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace {

constexpr std::string_view kExtensions[] = {".gguf"};
constexpr std::string_view kMarkers[] = {"model.json", "model.yml", "model.yaml"};
constexpr const char* kDescription = "Jan model";

const ModelUnitRules kRules{
    .extensions = kExtensions, .markers = kMarkers, .min_file_bytes = 0, .max_depth = 4};

// Trims spaces, tabs and carriage returns from both ends, so CRLF lines read like LF ones. A blank
// line gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Strips one pair of matching quotes, so "'a b'" gives "a b". A lone quote or a mismatched pair is
// left as it is.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

// A place a model file names: an absolute path, or a file: URL of one.
std::optional<std::string> local_file(std::string_view place) {
  if (place.starts_with("file://")) {
    auto decoded = percent_decode(place.substr(7));
    if (!decoded || !decoded->starts_with("/")) return std::nullopt;
    return decoded;
  }
  if (place.starts_with("/")) return std::string(place);
  return std::nullopt;
}

// The files a model.yml names: its model_path, and the items of its files
// list. Read line by line, as the few keys we need are plain scalars.
std::vector<std::string> yaml_files(std::string_view text) {
  std::vector<std::string> out;
  bool in_files = false;
  // in_files holds only across consecutive "- " items. Any other non-blank, non-comment line ends
  // the list.
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.starts_with("#")) continue;
    // line is trimmed, so indented list items under files: are read as well.
    if (in_files && line.starts_with("- ")) {
      if (auto file = local_file(unquoted(trimmed(line.substr(2))))) out.push_back(*file);
      continue;
    }
    in_files = false;
    // Indented lines belong to nested maps, so only the top-level files: and model_path: keys are
    // read.
    if (raw.starts_with(" ") || raw.starts_with("\t")) continue;  // nested keys
    if (line == "files:") {
      in_files = true;
    } else if (line.starts_with("model_path:")) {
      // substr(11) skips "model_path:", so "model_path: '/m/a.gguf'" gives /m/a.gguf.
      if (auto file = local_file(unquoted(trimmed(line.substr(11))))) out.push_back(*file);
    }
  }
  return out;
}

// The files a model.json names: the urls of its sources that are local files.
Result<std::vector<std::string>> json_files(const std::string& text) {
  // A parse error or a document that is not an object is kCorrupt. A missing or non-array sources
  // gives an empty list, not an error.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{kCorrupt, e.what()});
  }
  if (!doc.is_object()) return std::unexpected(Error{kCorrupt, "not a JSON object"});
  std::vector<std::string> out;
  auto sources = doc.find("sources");
  if (sources == doc.end() || !sources->is_array()) return out;
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    auto url = source.find("url");
    if (url == source.end() || !url->is_string()) continue;
    // Sources whose url is not a local file, such as a download link, are skipped.
    if (auto file = local_file(url->get<std::string>())) out.push_back(*file);
  }
  return out;
}

// A Jan model folder whose model file lies elsewhere (one imported without a
// copy) is a user of that file.
void note_model_users(const std::string& folder, const std::string& name, ScannerOutput& out) {
  // Every marker present is read, so a folder with both model.json and model.yml notes users from
  // each. A missing marker is silent. Any other read failure, or a model.json that does not parse,
  // is told, and that marker adds nothing.
  for (const std::string_view marker : kMarkers) {
    const fs::path file = fs::path(folder) / marker;
    auto text = read_small_file(AT_FDCWD, file, {.follow_links = true});
    if (!text) {
      if (text.error().code != ENOENT)
        out.errors.push_back("Cannot read the Jan model " + path_text(file.native()) + ": " +
                             text.error().message);
      continue;
    }
    std::vector<std::string> files;
    if (marker == "model.json") {
      auto found = json_files(*text);
      if (!found) {
        out.errors.push_back("Cannot read the Jan model " + path_text(file.native()) + ": " +
                             found.error().message);
        continue;
      }
      files = std::move(*found);
    } else {
      files = yaml_files(*text);
    }
    // Files inside the model folder belong to it. The check compares the target against the folder
    // path as given.
    for (auto& target : files)
      if (!path_starts_with(target, folder))
        note_user(out.references, kJanModelUser, file.native(), name, std::move(target));
  }
}

}  // namespace

// The models of Jan's data folder: $XDG_CONFIG_HOME/Jan/data
// (~/.config/Jan/data), the newer ~/.local/share/Jan/data, and the older ~/jan.
std::vector<fs::path> jan_places(const Folders& folders) {
  // The order is config, then data, then home. Each place is kept whether or not it exists.
  std::vector<fs::path> data;
  if (folders.config) data.push_back(*folders.config / "Jan" / "data");
  if (folders.data) data.push_back(*folders.data / "Jan" / "data");
  if (folders.home) data.push_back(*folders.home / "jan");
  std::vector<fs::path> models;
  for (const auto& folder : data) models.push_back(folder / "models");
  return models;
}

ScannerOutput scan_jan(const Folders& folders) {
  ScannerOutput out;
  auto id_of = [](const std::string& name) {
    return "jan-" + to_lower_full(replace_all(name, "/", "_"));
  };
  // existing_folders keeps the places that exist and writes into out.errors.
  for (const auto& models : existing_folders(jan_places(folders), &out.errors)) {
    find_model_units(
        models, kRules, out,
        [&](const FolderChild& folder) {
          const std::string name = name_below(models, folder.path);
          // Users are noted from the markers even when folder_record then gives no record.
          note_model_users(folder.path, name, out);
          auto record =
              folder_record(id_of(name), name, ModelSource::Jan, folder.path, kDescription, out);
          if (record) out.models.push_back(std::move(*record));
        },
        [&](const FolderChild& file) {
          const std::string name = name_below(models, file.path);
          // Quantization is read from the whole name below the models folder, folder parts
          // included.
          auto quantization = detect_quantization(name);
          out.models.push_back(file_record(id_of(name), name, ModelSource::Jan, file,
                                           std::move(quantization), kDescription));
        });
  }
  mark_in_use_when_running(folders, ModelSource::Jan, out.models);
  return out;
}

}  // namespace corvane
