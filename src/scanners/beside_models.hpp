#pragma once

// What the scanners of the environments and caches that come with the models
// share: each folder reported once at its real place, the folders running
// programs lie in, and sizes as descriptions write them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scan.hpp"

namespace corvane {

// Folders met through any number of names (links, variables naming the
// default place), each taken once, at its real place.
class RealPlaces {
 public:
  // The folder's real path the first time the folder is met; nothing when
  // it was met before, is not a folder, or is not there. A folder that
  // cannot be reached for another reason than its absence is told in
  // `errors`.
  std::optional<std::filesystem::path> first(const std::filesystem::path& folder,
                                             std::vector<std::string>& errors);

 private:
  std::set<std::pair<dev_t, ino_t>> met_;
};

// The places running programs lie in, as the process table tells them: each
// process's executable, the program its command line starts (when written
// as a path), and the environment it was started in (VIRTUAL_ENV and
// CONDA_PREFIX, readable for the user's own processes). Read once, on first
// use.
class RunningPrograms {
 public:
  explicit RunningPrograms(std::filesystem::path process_table)
      : table_(std::move(process_table)) {}
  // Whether one of them lies in any of the folders.
  bool inside_any(const std::vector<std::filesystem::path>& folders);

 private:
  void read();
  std::filesystem::path table_;
  bool read_ = false;
  std::vector<std::string> places_;
};

// A size in decimal units with one decimal, as "7.9 GB" or "512.0 MB".
std::string size_text(std::uint64_t bytes);

}  // namespace corvane
