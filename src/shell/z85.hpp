#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::shell {

// Z85 text (ZeroMQ RFC 32) of data whose size is a multiple of four: each
// big-endian group of four bytes becomes five characters.
std::string z85_encode(std::span<const std::uint8_t> data);

// A fresh key for this run: 16 bytes from the system's random source as 20
// Z85 characters.
std::string new_invocation_key();

}  // namespace corvane::shell
