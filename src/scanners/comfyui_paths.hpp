#pragma once

// The folders a ComfyUI install's extra_model_paths.yaml adds; apart from the
// scanner so that tests and fuzzers can reach the parser alone.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The paths of the "base_path:" lines of the file's text, in line order, "~/"
// taken from `home`; nothing for a text that is not UTF-8. Whether they exist
// is not looked at.
std::vector<std::filesystem::path> comfyui_extra_base_paths(
    std::string_view text, const std::optional<std::filesystem::path>& home);

}  // namespace corvane
