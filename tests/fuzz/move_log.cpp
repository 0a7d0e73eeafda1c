// The move log (move_log.json) as found on disk: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reclaim/move_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = corvane::parse_move_log(text);
  if (!entries) return 0;
  // A log we read is one we can write and read again, to the same text.
  const std::string written = corvane::move_log_text(*entries);
  auto again = corvane::parse_move_log(written);
  if (!again || again->size() != entries->size()) std::abort();
  if (corvane::move_log_text(*again) != written) std::abort();
  return 0;
}
