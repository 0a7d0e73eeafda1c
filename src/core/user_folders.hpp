#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace corvane {

enum class UserFolderKind { Downloads, Documents, Desktop };

// HOME when set and not empty, else the user database entry of the real uid.
std::optional<std::filesystem::path> home_folder();
// XDG_CONFIG_HOME when absolute, else the home folder's ".config".
std::optional<std::filesystem::path> config_folder();
// The personal folder of one kind from user-dirs.dirs, else its fallback name
// under the home folder. Not required to exist.
std::optional<std::filesystem::path> user_folder(UserFolderKind kind);
// Downloads, Documents, Desktop in that order, without repetitions.
std::vector<std::filesystem::path> user_folders();
// The home folder's ".corvane"; never created here.
std::optional<std::filesystem::path> app_data_folder();

}  // namespace corvane
