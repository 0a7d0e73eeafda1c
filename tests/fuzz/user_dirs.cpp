// A user-dirs.dirs file: any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/user_dirs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each of the three keys is looked up in the same text, so one input feeds three lookups.
  for (const char* key : {"DOWNLOAD", "DOCUMENTS", "DESKTOP"})
    (void)corvane::user_dirs_value(text, key);
  return 0;
}
