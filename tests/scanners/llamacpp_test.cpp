/*
 * Tests the llama.cpp scanner against a sandboxed home. The tests cover how it picks its cache
 * folder from environment variables, how split GGUF parts merge into one record, and how links,
 * unreadable folders, hard links shared with LM Studio and running llama.cpp programs change what
 * it reports. Each test lays out files with Sandbox, gathers folders through ToolFolders and calls
 * scan_llamacpp, alone or through the shared helpers.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// LLAMA_CACHE takes precedence over XDG_CACHE_HOME, which takes precedence over home/.cache. The
// last case sets both variables, so it checks that precedence.
TEST(LlamaCppScanner, CacheFolderFromTheVariablesAndDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> llama_cache;     // below the sandbox root
    std::optional<std::string> xdg_cache_home;  // below the sandbox root; unset when nullopt
    const char* expected;                       // below the sandbox root
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "home/.cache/llama.cpp"},
      {"XDG_CACHE_HOME", std::nullopt, "xdg", "xdg/llama.cpp"},
      {"LLAMA_CACHE", "llama", "xdg", "llama"},
  };
  for (const auto& c : cases) {
    Sandbox s;
    // XDG_CACHE_HOME is set or explicitly unset in every case, so a value from the real
    // environment cannot steer the default case.
    s.set_env("XDG_CACHE_HOME", c.xdg_cache_home
                                    ? std::optional((s.root() / *c.xdg_cache_home).string())
                                    : std::nullopt);
    if (c.llama_cache) s.set_env("LLAMA_CACHE", (s.root() / *c.llama_cache).string());
    // A decoy model goes into all three candidate folders and is then removed from the expected
    // one. A scanner reading the wrong folder would report a decoy and fail the single-record
    // check.
    for (const char* decoy : {"home/.cache/llama.cpp", "xdg/llama.cpp", "llama"})
      s.sparse((s.root() / decoy / "decoy-Q8_0.gguf").string(), 10);
    fs::remove(s.root() / c.expected / "decoy-Q8_0.gguf");
    auto model = s.sparse((s.root() / c.expected / "org_repo_model-Q4_K_M.gguf").string(), 1000);
    ToolFolders tf(s, true);
    auto out = scan_llamacpp(tf.folders);
    EXPECT_TRUE(out.errors.empty()) << c.name;
    ASSERT_EQ(out.models.size(), 1u) << c.name;
    const auto& m = out.models[0];
    EXPECT_EQ(m.primary_path, model.string()) << c.name;
    // The id lowercases the stem, turning "org_repo_model-Q4_K_M" into
    // "llamacpp-org_repo_model-q4_k_m", while the quantization keeps its case.
    EXPECT_EQ(m.id, "llamacpp-org_repo_model-q4_k_m") << c.name;
    EXPECT_EQ(m.source, ModelSource::LlamaCpp);
    EXPECT_EQ(m.quantization, "Q4_K_M") << c.name;
    EXPECT_EQ(m.delete_risk, DeleteRisk::Safe);
  }
}

// Two parts of 5000 and 3000 bytes make one record of 8000. The first part is the primary path,
// and the name drops "-00001-of-00002".
TEST(LlamaCppScanner, SplitPartsMakeOneRecord) {
  Sandbox s;
  auto a =
      s.file(".cache/llama.cpp/org_repo_big-Q8_0-00001-of-00002.gguf", content_of_size(5000, 'a'));
  auto b =
      s.file(".cache/llama.cpp/org_repo_big-Q8_0-00002-of-00002.gguf", content_of_size(3000, 'b'));
  s.file(".cache/llama.cpp/org_repo_big-Q8_0-00001-of-00002.gguf.json", "{}");
  // Neither the .json sidecar nor the download-in-progress file adds a record.
  s.file(".cache/llama.cpp/org_repo_small.gguf.downloadInProgress", "x");
  ToolFolders tf(s);
  auto out = scan_llamacpp(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  EXPECT_EQ(m.name, "org_repo_big-Q8_0.gguf");
  EXPECT_EQ(m.id, "llamacpp-org_repo_big-q8_0");
  EXPECT_EQ(m.size_bytes, 8000u);
  EXPECT_EQ(m.primary_path, a.string());
  EXPECT_EQ(m.all_paths, (Ids{a.string(), b.string()}));
  EXPECT_EQ(m.quantization, "Q8_0");
  EXPECT_EQ(m.shared_files.size(), 2u);
}

TEST(LlamaCppScanner, ALinkedCacheIsFollowed) {
  Sandbox s;
  auto real = s.sparse("disk/cache/model.gguf", 100);
  // The primary path keeps the linked spelling .cache/llama.cpp, not the link's target disk/cache.
  s.link(".cache/llama.cpp", s.path("disk/cache"));
  ToolFolders tf(s);
  auto out = scan_llamacpp(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].primary_path, s.path(".cache/llama.cpp/model.gguf").string());
}

TEST(LlamaCppScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.sparse(".cache/llama.cpp/sub/hidden.gguf", 100);
  s.sparse(".cache/llama.cpp/seen.gguf", 100);
  // The denied subfolder yields exactly one error in the form "Cannot read folder <path>:
  // Permission denied". The file beside it is still reported.
  DeniedFolder denied(s.path(".cache/llama.cpp/sub"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_llamacpp, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), Ids{"llamacpp-seen"});
  EXPECT_EQ(out.errors, (std::vector<std::string>{"Cannot read folder " +
                                                  s.path(".cache/llama.cpp/sub").string() +
                                                  ": Permission denied"}));
}

TEST(LlamaCppScanner, AFileSharedByHardLinkWithLmStudioCountsOnce) {
  Sandbox s;
  auto lm = s.file(".lmstudio/models/org/repo/model-Q4_0.gguf", content_of_size(20000, 'x'));
  // Both tools see the same file through a hard link, and LM Studio is scanned first.
  hard_link(lm, s.path(".cache/llama.cpp/org_repo_model-Q4_0.gguf"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_lmstudio, scan_llamacpp);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.models[1].source, ModelSource::LlamaCpp);
  // The later llama.cpp record frees nothing, and the totals count the 20000 bytes once, under LM
  // Studio.
  EXPECT_EQ(result.models[1].reclaimable_bytes, 0u);
  EXPECT_EQ(result.summary.total_bytes, 20000u);
  EXPECT_EQ(result.summary.total_disk_bytes, result.models[0].disk_bytes);
  EXPECT_EQ(result.summary.bytes(ModelSource::LlamaCpp), 0u);
}

TEST(LlamaCppScanner, RiskyWhileALlamaCppProgramRuns) {
  Sandbox s;
  s.sparse(".cache/llama.cpp/model.gguf", 100);
  ToolFolders tf(s);
  // A process named bash leaves the risk Safe, while one named llama-server makes it Risky. The
  // scan is rerun after each program starts, so the risk reflects the programs running at scan
  // time.
  tf.run_program(s, "41", "bash");
  EXPECT_EQ(scan_llamacpp(tf.folders).models.at(0).delete_risk, DeleteRisk::Safe);
  tf.run_program(s, "42", "llama-server");
  EXPECT_EQ(scan_llamacpp(tf.folders).models.at(0).delete_risk, DeleteRisk::Risky);
}

}  // namespace
}  // namespace corvane
