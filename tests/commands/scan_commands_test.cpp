/*
 * Runs the command process once over a sandbox home holding three stores and checks each reported
 * record and the summary totals. In the manifest store, two manifests share one layer blob and one
 * old blob is named by no manifest. This pins how shared data is kept out of each tag's
 * reclaimable bytes and how an orphan is reported. Records from other sources may appear and skip
 * the field checks, but every record counts towards the totals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "core/toolkit.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// popen runs the command through the shell with stderr sent to /dev/null, and all of stdout is
// read; pclose must answer 0.
std::string run_scan_all() {
  const std::string command =
      std::string(CORVANE_CMD_PATH) + " scan_all '{\"includeLoose\":false}' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

// Builds one manifest entry whose digest is 64 copies of c, so the same character also names the
// blob file that entry refers to.
std::string layer(char c, std::uint64_t size) {
  return R"({"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
         std::string(64, c) + R"(","size":)" + std::to_string(size) + "}";
}

TEST(ScanAllCommand, ReportsOllamaHuggingFaceAndLmStudioStoresOfTheHome) {
  // A store in either system place would be scanned too and change the expected records and
  // totals, so the test is skipped there.
  for (const char* system_store :
       {"/usr/share/ollama/.ollama/models", "/var/lib/ollama/.ollama/models"})
    if (path_exists(system_store))
      GTEST_SKIP() << "this machine has an Ollama store in " << system_store;

  test::Sandbox sb;
  const std::string store = ".ollama/models/";
  const std::string manifests = store + "manifests/registry.ollama.ai/library/";
  // llama3 names config '1' of 500 bytes and layers 's' and 'a'; mistral names '2' of 400 bytes
  // and layers 's' and 'b'. That makes 's', 4'000'000'000 bytes, the one shared layer.
  auto llama = sb.file(manifests + "llama3/latest",
                       R"({"schemaVersion":2,"config":)" + layer('1', 500) + R"(,"layers":[)" +
                           layer('s', 4'000'000'000) + "," + layer('a', 1'000'000'000) + "]}");
  auto mistral = sb.file(manifests + "mistral/7b",
                         R"({"schemaVersion":2,"config":)" + layer('2', 400) + R"(,"layers":[)" +
                             layer('s', 4'000'000'000) + "," + layer('b', 2'000'000'000) + "]}");
  const std::pair<char, std::uint64_t> blobs[] = {
      {'1', 500}, {'2', 400}, {'s', 4'000'000'000}, {'a', 1'000'000'000}, {'b', 2'000'000'000}};
  for (auto [c, size] : blobs) sb.sparse(store + "blobs/sha256-" + std::string(64, c), size);
  // Blob 'f' is named by no manifest, so it is reported on its own as an orphan of 3'000'000'000
  // bytes.
  auto orphan = sb.sparse(store + "blobs/sha256-" + std::string(64, 'f'), 3'000'000'000);
  test::set_mtime(orphan, 1'600'000'000);  // a young one may belong to a pull
  auto hf_repo = sb.dir(".cache/huggingface/hub/models--owner--repo");
  sb.sparse(".cache/huggingface/hub/models--owner--repo/blobs/0123abcd", 5'000'000'000);
  auto gguf = sb.sparse(".lmstudio/models/pub/model/Model-Q8_0.gguf", 7'000'000'000);

  const json result = json::parse(run_scan_all());
  EXPECT_EQ(result["errors"], json::array());

  // The manifests' byte counts depend on their JSON text, so they are measured rather than written
  // out.
  const std::uint64_t llama_manifest = fs::file_size(llama);
  const std::uint64_t mistral_manifest = fs::file_size(mistral);
  const std::string blob_dir = sb.path(store + "blobs/").string();
  const std::string shared = "Shares 1 layer with other Ollama tags \u2014 shared data is kept";
  struct Expect {
    std::string name, source;
    std::uint64_t size, reclaimable;
    std::vector<std::string> paths;
    json description, quantization;
  };
  auto blob = [&](char c) { return blob_dir + "sha256-" + std::string(64, c); };
  // For llama3 the size is 500 + 4'000'000'000 + 1'000'000'000 = 5'000'000'500. Its reclaimable
  // bytes are the manifest plus 1'000'000'500, and its paths likewise leave out the shared blob.
  const std::string orphan_id = "ollama-orphan-sha256-" + std::string(64, 'f');
  const std::string orphan_text = "Not referenced by any Ollama model \u2014 safe to remove";
  // clang-format off
  std::map<std::string, Expect> expected = {
      {"ollama-llama3-latest", {"llama3:latest", "Ollama", 5'000'000'500, llama_manifest + 1'000'000'500,
                                {llama.string(), blob('1'), blob('a')}, shared, nullptr}},
      {"ollama-mistral-7b", {"mistral:7b", "Ollama", 6'000'000'400, mistral_manifest + 2'000'000'400,
                             {mistral.string(), blob('2'), blob('b')}, shared, nullptr}},
      {orphan_id, {"Orphaned blob (sha256-f\u2026ffffffff)", "Ollama", 3'000'000'000, 3'000'000'000,
                   {orphan.string()}, orphan_text, nullptr}},
      {"hf-models--owner--repo", {"owner/repo", "HuggingFace", 5'000'000'000, 5'000'000'000,
                                  {hf_repo.string()}, nullptr, nullptr}},
      {"lmstudio-model-q8_0", {"pub/model/Model-Q8_0.gguf", "LmStudio", 7'000'000'000, 7'000'000'000,
                               {gguf.string()}, nullptr, "Q8_0"}},
  };
  // clang-format on

  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> per_source;
  std::size_t found = 0;
  // Every record, expected or not, adds its reclaimable bytes to the running total and to its
  // source's sum.
  for (const auto& m : result["models"]) {
    total += m["reclaimableBytes"].get<std::uint64_t>();
    per_source[m["source"]] += m["reclaimableBytes"].get<std::uint64_t>();
    auto it = expected.find(m["id"]);
    if (it == expected.end()) {
      // Only the three stores above were laid out in this home.
      EXPECT_TRUE(m["source"] != "Ollama" && m["source"] != "HuggingFace" &&
                  m["source"] != "LmStudio")
          << m.dump();
      continue;
    }
    ++found;
    const Expect& e = it->second;
    EXPECT_EQ(m["name"], e.name);
    EXPECT_EQ(m["source"], e.source);
    EXPECT_EQ(m["sizeBytes"], e.size) << e.name;
    EXPECT_EQ(m["reclaimableBytes"], e.reclaimable) << e.name;
    EXPECT_EQ(m["primaryPath"], e.paths.front());
    EXPECT_EQ(m["allPaths"], json(e.paths));
    EXPECT_EQ(m["description"], e.description) << e.name;
    EXPECT_EQ(m["quantization"], e.quantization) << e.name;
    EXPECT_EQ(m["partialHash"], nullptr);
    EXPECT_EQ(m["isLarge"], false);
    // Whether a real Ollama server answers on this machine decides the tags' risk.
    if (!m["id"].get<std::string>().starts_with("ollama-") ||
        m["id"].get<std::string>().starts_with("ollama-orphan-"))
      EXPECT_EQ(m["deleteRisk"], "Safe") << e.name;
    else
      EXPECT_TRUE(m["deleteRisk"] == "Safe" || m["deleteRisk"] == "Risky");
  }
  // All five expected records must have been seen, not only those that happened to match.
  EXPECT_EQ(found, expected.size());

  const json& summary = result["summary"];
  // The summary counts reclaimable bytes only, so the shared 4'000'000'000-byte layer adds
  // nothing: the two manifests, plus 1'000'000'500, 2'000'000'400 and the orphan's 3'000'000'000.
  EXPECT_EQ(summary["ollamaBytes"],
            llama_manifest + 1'000'000'500 + mistral_manifest + 2'000'000'400 + 3'000'000'000);
  EXPECT_EQ(summary["lmStudioBytes"], 7'000'000'000u);
  EXPECT_EQ(summary["huggingFaceBytes"], 5'000'000'000u);
  EXPECT_EQ(summary["ollamaBytes"], per_source["Ollama"]);
  // totalBytes must equal the sum of reclaimableBytes over every record, including those from
  // other sources.
  EXPECT_EQ(summary["totalBytes"], total);
}

}  // namespace
}  // namespace corvane
