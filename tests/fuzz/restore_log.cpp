// The restore log (trash_log.json) as found on disk: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reclaim/trash_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = corvane::parse_trash_log(text);
  if (!entries) return 0;
  // A log we read is one we can write and read again.
  auto again = corvane::parse_trash_log(corvane::trash_log_text(*entries));
  if (!again || again->size() != entries->size()) std::abort();
  return 0;
}
