#pragma once

// Where the picker for a move's destination opens and which drives it offers
// beside the desktop's own places. It opens at a real folder (a picker opened
// on its list of recent files takes no typed path), best the one the last
// move went to: moves of one user mostly go to the same drive.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The folders right inside each root that are mount points (a drive at
// /media/alice/archive, /mnt/data), sorted within each root. A root that is
// missing or unreadable gives none.
std::vector<std::filesystem::path> mounted_drives_in(
    const std::vector<std::filesystem::path>& roots);

// The drives mounted in /media/{user}/ and /mnt/.
std::vector<std::filesystem::path> mounted_drives();

// The folder the picker opens at: the last destination while it is still a
// folder, else the first of the drives, else home, else "/".
std::filesystem::path destination_picker_start(const std::string& last_destination,
                                               const std::vector<std::filesystem::path>& drives,
                                               const std::optional<std::filesystem::path>& home);

}  // namespace corvane
