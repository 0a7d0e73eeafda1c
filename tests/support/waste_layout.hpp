#pragma once

// A fake home whose stores waste space: a hub repository with three
// revisions sharing blobs plus unfinished downloads, and an Ollama models
// folder with a partial pull and a blob no manifest uses.

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

namespace corvane::test {

// The allocated bytes of everything at and below `root` (links not
// followed), each inode once.
inline std::uint64_t allocated_bytes(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto count = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  count(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec))
    count(it->path());
  return total;
}

inline std::string ollama_blob(char c) {
  return "sha256-" + std::string(64, c);
}

struct WasteLayout {
  fs::path hub, repo, ollama;
  // Blob name of each kind in the repository: shared by all three revisions,
  // only main's, only pr/1's, only the detached one's, and shared by pr/1 and
  // the detached one.
  std::string shared = "aaaa", main_only = "bbbb", pr_only = "cccc", old_only = "dddd",
              pr_and_old = "eeee";
  std::string main_rev = "1111main", pr_rev = "2222pr", old_rev = "3333old";

  WasteLayout(const Sandbox& sb, bool broken_manifest = false) {
    hub = sb.path(".cache/huggingface/hub");
    repo = hub / "models--org--model";
    const std::string r = "models--org--model/";
    const std::string h = ".cache/huggingface/hub/";
    char seed = 'a';
    std::size_t size = 20'000;
    for (const auto& blob : {shared, main_only, pr_only, old_only, pr_and_old}) {
      sb.file(h + r + "blobs/" + blob, content_of_size(size, seed++));
      size += 12'000;
    }
    sb.file(h + r + "blobs/ffff.incomplete", content_of_size(30'000, 'f'));
    sb.file(h + r + "blobs/gggg.incomplete", content_of_size(9'000, 'g'));
    sb.file(h + r + "refs/main", main_rev + "\n");
    sb.file(h + r + "refs/pr/1", pr_rev);
    auto snapshot = [&](const std::string& rev, const std::string& weights,
                        const std::string& tokenizer) {
      const std::string s = h + r + "snapshots/" + rev + "/";
      sb.link(s + "config.json", "../../blobs/" + shared);
      sb.link(s + "model.safetensors", "../../blobs/" + weights);
      if (!tokenizer.empty()) sb.link(s + "sub/tokenizer.json", "../../../blobs/" + tokenizer);
    };
    snapshot(main_rev, main_only, "");
    snapshot(pr_rev, pr_only, pr_and_old);
    snapshot(old_rev, old_only, pr_and_old);

    ollama = sb.path(".ollama/models");
    nlohmann::json doc = {
        {"schemaVersion", 2},
        {"config", {{"digest", "sha256:" + std::string(64, 'a')}, {"size", 10}}},
        {"layers", {{{"digest", "sha256:" + std::string(64, 'b')}, {"size", 50'000}}}}};
    sb.file(".ollama/models/manifests/registry.ollama.ai/library/alpha/latest", doc.dump());
    if (broken_manifest)
      sb.file(".ollama/models/manifests/registry.ollama.ai/library/beta/latest", "{not json");
    const std::string b = ".ollama/models/blobs/";
    sb.file(b + ollama_blob('a'), content_of_size(10, 'a'));
    sb.file(b + ollama_blob('b'), content_of_size(50'000, 'b'));
    sb.file(b + ollama_blob('c'), content_of_size(25'000, 'c'));
    sb.file(b + ollama_blob('d') + "-partial", content_of_size(40'000, 'd'));
    sb.file(b + ollama_blob('d') + "-partial-0", content_of_size(100, 'e'));
    sb.file(b + ollama_blob('d') + "-partial-1", content_of_size(100, 'f'));
    // The orphan is older than the unfinished pull: no layer of it.
    set_mtime(ollama / "blobs" / ollama_blob('c'), kOrphanTime);
    for (const char* part : {"-partial", "-partial-0", "-partial-1"})
      set_mtime(ollama / "blobs" / (ollama_blob('d') + part), kPartialTime);
  }
  static constexpr std::int64_t kOrphanTime = 1'600'000'000;
  static constexpr std::int64_t kPartialTime = 1'650'000'000;

  std::string detached_id() const { return "waste:detachedRevision:models--org--model@" + old_rev; }
  std::string incomplete_id(char c) const {
    return "waste:incompleteDownload:models--org--model/" + std::string(4, c) + ".incomplete";
  }
  std::string partial_id() const { return "waste:partialPull:" + ollama_blob('d'); }
  std::string orphan_id() const { return "waste:orphanBlob:" + ollama_blob('c'); }
};

}  // namespace corvane::test
