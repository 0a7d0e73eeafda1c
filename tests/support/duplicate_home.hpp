#pragma once

// One model file held by three tools in a sandbox: an Ollama blob named by
// its hash, an LM Studio GGUF and a hub blob (named by its hash too) that a
// snapshot links to. Content units are lowered to 1000 bytes while it lives,
// so its files stay small.

#include <openssl/evp.h>

#include <string>

#include "core/content_units.hpp"
#include "support/sandbox.hpp"

namespace corvane::test {

inline std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

// Lowers the content unit size for a test; the usual one comes back after.
struct SmallUnits {
  explicit SmallUnits(std::uint64_t bytes = 1000) { set_content_unit_min_bytes(bytes); }
  ~SmallUnits() { set_content_unit_min_bytes(50'000'000); }
};

struct DuplicateHome {
  static constexpr std::size_t kSize = 64 * 1024;

  explicit DuplicateHome(const Sandbox& sb, std::string bytes = content_of_size(kSize, 'a'))
      : content(std::move(bytes)), sha(sha256_of(content)) {
    ollama_blob = sb.file(".ollama/models/blobs/sha256-" + sha, content);
    sb.file(".ollama/models/manifests/registry.ollama.ai/library/tiny/latest",
            R"({"config":{"digest":"sha256:)" + std::string(64, '0') +
                R"(","size":2},"layers":[{"digest":"sha256:)" + sha + R"(","size":)" +
                std::to_string(content.size()) + "}]}");
    lmstudio_file = sb.file(".lmstudio/models/pub/tiny/tiny-Q4_K_M.gguf", content);
    const std::string repo = ".cache/huggingface/hub/models--pub--tiny";
    hub_blob = sb.file(repo + "/blobs/" + sha, content);
    sb.link(repo + "/snapshots/abc/tiny.gguf", "../../blobs/" + sha);
    sb.file(repo + "/refs/main", "abc");
  }

  std::string content;
  std::string sha;
  fs::path ollama_blob, lmstudio_file, hub_blob;
};

}  // namespace corvane::test
