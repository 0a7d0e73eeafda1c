#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane {

// The spans the window's "Not used for" filter offers, in months.
inline constexpr unsigned kUnusedMonths[] = {1, 3, 6, 12};
inline constexpr unsigned kDefaultUnusedMonths = 3;

// Whether a span is one the filter offers.
bool is_unused_months(std::uint64_t months);

// The choices the window remembers between runs. The web view keeps no
// storage of its own, so they live in the application data folder.
struct Preferences {
  bool include_loose = false;  // the "loose files" switch
  // The folder a move went to last, where the destination picker opens next
  // time; empty before the first.
  std::string last_move_destination;
  // The span of the "Not used for" filter, in months: one of kUnusedMonths.
  unsigned unused_months = kDefaultUnusedMonths;
  // Ids of the models the user keeps where they are: a budget's plan never
  // picks them. Kept as given, known to the last scan or not (a model that
  // is gone for now may come back under its id).
  std::vector<std::string> pinned_models = {};
};

// The stored choices, or the defaults when there are none yet or the file
// cannot be read as choices (a damaged file costs no more than a switch).
Preferences load_preferences(const std::filesystem::path& app_data_folder);
Preferences load_preferences();  // in app_data_folder()

// Replaces the stored choices atomically.
Result<> save_preferences(const std::filesystem::path& app_data_folder, const Preferences& prefs);
Result<> save_preferences(const Preferences& prefs);  // in app_data_folder()

}  // namespace corvane
