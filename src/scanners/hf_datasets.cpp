/*
 * Lists the prepared datasets in the Hugging Face datasets library's cache folder, one folder
 * record each, plus a single record for its downloads folder. Only the direct children of the
 * cache are looked at. When reachable_folder finds the cache unreachable, the output holds only
 * what that call reported.
 */
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "scanners/scanners.hpp"
#include "scanners/tool_stores.hpp"

namespace corvane {

namespace {

constexpr const char* kDatasetDescription =
    "Dataset prepared by the Hugging Face datasets library (Arrow files). Safe to delete; the "
    "library prepares it again when a program loads it.";
constexpr const char* kDownloadsDescription =
    "Files the Hugging Face datasets library downloaded and extracted to prepare datasets. Safe "
    "to delete once the datasets are prepared.";

// The library names a hub dataset's folder "{owner}___{name}".
std::string display_name(std::string_view folder_name) {
  // A child named "owner___name" is shown as "owner/name". Only the first "___" is replaced, so
  // "a___b___c" becomes "a/b___c", and a name without one stays as it is.
  std::string name = path_text(folder_name);
  if (auto split = name.find("___"); split != std::string::npos)
    name = name.substr(0, split) + "/" + name.substr(split + 3);
  return name;
}

}  // namespace

ScannerOutput scan_hf_datasets(const Folders& folders) {
  ScannerOutput out;
  auto cache = reachable_folder(hugging_face_datasets_folder(folders), out.errors);
  if (!cache) return out;
  for (const FolderChild& child : folder_children(*cache, out)) {
    // Plain files and hidden folders never become records.
    if (!child.is_folder || child.name.starts_with(".")) continue;
    // downloads/ holds downloads/extracted: one record for both.
    std::optional<ModelEntry> record =
        child.name == "downloads"
            ? folder_record("hfds-downloads", "Hugging Face datasets downloads",
                            ModelSource::HfDatasets, child.path, kDownloadsDescription, out)
            : folder_record("hfds-" + path_text(child.name), display_name(child.name),
                            ModelSource::HfDatasets, child.path, kDatasetDescription, out);
    // folder_record may give no record, and then nothing is pushed.
    if (record) out.models.push_back(std::move(*record));
  }
  return out;
}

}  // namespace corvane
