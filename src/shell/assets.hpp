#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

// One file of the front end's build output, stored Brotli-compressed.
struct EmbeddedAsset {
  std::string_view key;  // path below the build output, with a leading "/"
  std::span<const std::uint8_t> stored;
  std::size_t size;  // bytes once decompressed
};

// The generated table (built from the front end's build output).
std::span<const EmbeddedAsset> embedded_assets();
// Exact lookup through the generated perfect hash; null when not a key.
const EmbeddedAsset* find_asset(std::string_view key);

// The asset's served bytes, decompressed afresh on every call.
std::string asset_bytes(const EmbeddedAsset& asset);
std::optional<std::string> asset_bytes(std::string_view key);

// Content type by the key's extension.
std::string_view content_type_for(std::string_view key);

// What one request of the web view is answered with.
struct ServedAsset {
  std::string key;
  std::string body;
  std::string_view content_type;
};

// Strips one trailing "/", percent-decodes, then tries P, P.html,
// P/index.html and finally the page itself.
std::optional<ServedAsset> serve_path(std::string_view request_path);

std::string percent_decode(std::string_view text);

}  // namespace corvane::shell
