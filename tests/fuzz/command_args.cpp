// A request's argument object, decoded for one of the commands: the first
// byte picks the command, the rest is the JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto commands = corvane::command_table();
  const corvane::Command& command = commands[data[0] % commands.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  (void)corvane::decode_args(command, args);
  return 0;
}
