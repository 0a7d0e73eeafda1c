// A .trashinfo file of the shared desktop trash, and the percent escapes of
// its Path line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "reclaim/trash_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::trash::parse_info_file(text);
  (void)corvane::percent_decode(text);
  // Whatever bytes a name holds, escaping and decoding give them back.
  if (text.find('\0') == std::string_view::npos) {
    auto back = corvane::percent_decode(corvane::percent_encode(text));
    if (!back || *back != text) std::abort();
  }
  return 0;
}
