// Raw path bytes turned into text, and into the JSON that carries paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = corvane::path_text(bytes);
  // The text is valid UTF-8: taking it again changes nothing, and the JSON
  // writer (which throws on invalid UTF-8) takes it.
  if (corvane::path_text(text) != text) std::abort();
  const std::string json = nlohmann::json(text).dump();
  if (nlohmann::json::parse(json).get<std::string>() != text) std::abort();
  (void)corvane::file_name_text(std::string(bytes));
  return 0;
}
