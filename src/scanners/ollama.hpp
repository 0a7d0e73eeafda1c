#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scan.hpp"

namespace corvane {

// Whether a TCP connection to the IPv4 address and port can be made within
// the time-out. Nothing is sent; the connection is closed at once.
bool tcp_port_answers(const std::string& ipv4_address, std::uint16_t port,
                      std::chrono::milliseconds timeout);

struct OllamaLayer {
  std::string digest;
  std::uint64_t size = 0;
};

// The layer list of a manifest: its config layer, then its layers in order.
// Fails with a text naming the problem.
Result<std::vector<OllamaLayer>> parse_ollama_manifest(std::string_view text);

// The layers of the manifest file at `path`.
Result<std::vector<OllamaLayer>> read_ollama_manifest(const std::filesystem::path& path);

// The store folder of a manifest file ({store}/manifests/registry/namespace/
// model/tag); nothing for any other path.
std::optional<std::filesystem::path> ollama_store_of(const std::filesystem::path& manifest);

// The blob files of `layers` in `store` that no manifest of the store uses as
// its manifests are now. None at all while any manifest there cannot be read:
// it may use them.
std::vector<std::filesystem::path> ollama_unused_blobs(const std::filesystem::path& store,
                                                       const std::vector<OllamaLayer>& layers);

// A blob file name short enough for a record name: whole up to 16 bytes, else
// its first and last 8 bytes around "…", never splitting a character.
std::string short_blob_name(std::string_view name);

}  // namespace corvane
