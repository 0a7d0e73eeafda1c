/*
 * Answers the web view's requests from the embedded, Brotli-compressed asset table. serve_path
 * decodes the request path, resolves it to a key through find_asset and returns the decompressed
 * body with a content type chosen by extension.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace corvane::shell {

std::string asset_bytes(const EmbeddedAsset& asset) {
  // The buffer is sized to the recorded decompressed length; a result of any other length yields
  // an empty string.
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The data was compressed by our own build, so this cannot fail unless the
  // executable itself is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return {};
  return out;
}

std::optional<std::string> asset_bytes(std::string_view key) {
  const EmbeddedAsset* asset = find_asset(key);
  if (!asset) return std::nullopt;
  return asset_bytes(*asset);
}

std::string_view content_type_for(std::string_view key) {
  // Suffixes are matched case-sensitively, so "logo.PNG" is served as application/octet-stream.
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  if (key.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two following characters that are both hex digits; otherwise it is copied as is,
    // so "%zz" stays "%zz" while "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<ServedAsset> serve_path(std::string_view request_path) {
  std::string_view path = request_path;
  // Example: "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html"; "" or "/" becomes "index.html". An unknown path gets the page itself, and
  // nullopt comes only when "/index.html" is not in the table.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string p;
  if (decoded.empty())
    p = "index.html";
  else
    p = decoded.starts_with('/') ? decoded.substr(1) : decoded;
  for (const std::string& key :
       {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = find_asset(key))
      return ServedAsset{key, asset_bytes(*asset), content_type_for(key)};
  }
  return std::nullopt;
}

}  // namespace corvane::shell
