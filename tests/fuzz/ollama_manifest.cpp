// An Ollama manifest as another program wrote it: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scanners/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::parse_ollama_manifest(text);
  return 0;
}
