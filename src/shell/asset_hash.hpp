#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::shell {

// The hash behind the embedded asset table. The build-time embedder searches
// a seed for which every key lands in its own slot; lookups use the same
// function, then compare the key exactly.
constexpr std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace corvane::shell
