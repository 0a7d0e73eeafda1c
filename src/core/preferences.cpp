/*
 * Reads and writes the window's remembered choices as a small JSON object in the application data
 * folder. Loading starts from the defaults and takes each field only when it has the expected type
 * and value, so a damaged file spoils only its bad fields. Saving writes the fields that differ
 * from their defaults.
 */
#include "core/preferences.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/app_files.hpp"
#include "core/user_folders.hpp"

namespace corvane {

namespace {

constexpr const char* kFileName = "preferences.json";
// A few switches; anything much larger is not a file we wrote.
constexpr std::size_t kMaxBytes = 64 * 1024;

}  // namespace

bool is_unused_months(std::uint64_t months) {
  for (unsigned m : kUnusedMonths)
    if (m == months) return true;
  return false;
}

Preferences load_preferences(const std::filesystem::path& folder) {
  Preferences prefs;
  auto text = read_small_file(AT_FDCWD, folder / kFileName, {.max_bytes = kMaxBytes});
  if (!text) return prefs;
  // Parsing is done without exceptions: a malformed file gives a discarded value, and the defaults
  // are returned.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return prefs;
  if (auto it = value.find("includeLoose"); it != value.end() && it->is_boolean())
    prefs.include_loose = it->get<bool>();
  if (auto it = value.find("lastMoveDestination"); it != value.end() && it->is_string())
    prefs.last_move_destination = it->get<std::string>();
  // The check runs on the full 64-bit value before narrowing to unsigned, so 4294967299 is
  // rejected instead of narrowing to 3. A negative number, or anything but 1, 3, 6 or 12, leaves
  // the default.
  if (auto it = value.find("unusedMonths");
      it != value.end() && it->is_number_unsigned() && is_unused_months(it->get<std::uint64_t>()))
    prefs.unused_months = it->get<unsigned>();
  // Non-string entries are skipped one at a time, and the rest keep their order, repeats included.
  if (auto it = value.find("pinnedModels"); it != value.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) prefs.pinned_models.push_back(id.get<std::string>());
  return prefs;
}

Preferences load_preferences() {
  if (auto folder = app_data_folder()) return load_preferences(*folder);
  return {};
}

Result<> save_preferences(const std::filesystem::path& folder, const Preferences& prefs) {
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  nlohmann::ordered_json value;
  // includeLoose is always written. The other keys appear only when set, so loading a file without
  // them gives the defaults again.
  value["includeLoose"] = prefs.include_loose;
  if (!prefs.last_move_destination.empty())
    value["lastMoveDestination"] = prefs.last_move_destination;
  // The default span is no choice of the user's: the file keeps what it had.
  if (prefs.unused_months != kDefaultUnusedMonths) value["unusedMonths"] = prefs.unused_months;
  if (!prefs.pinned_models.empty()) value["pinnedModels"] = prefs.pinned_models;
  if (auto written = write_file_atomic(folder / kFileName, value.dump(2)); !written)
    return std::unexpected(written.error());
  return {};
}

Result<> save_preferences(const Preferences& prefs) {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  return save_preferences(*folder, prefs);
}

}  // namespace corvane
