// A ComfyUI extra_model_paths.yaml: any bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "scanners/comfyui_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Built once for the whole run; the same bytes are then parsed with a home folder and with none,
  // so both calls meet every input.
  static const std::optional<std::filesystem::path> home("/home/user");
  (void)corvane::comfyui_extra_base_paths(text, home);
  (void)corvane::comfyui_extra_base_paths(text, std::nullopt);
  return 0;
}
