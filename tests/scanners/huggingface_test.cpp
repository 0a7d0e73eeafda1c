#include <gtest/gtest.h>

#include <algorithm>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::sandbox_folders;

constexpr const char* kHomeCache = ".cache/huggingface/hub";

std::vector<std::string> ids(const ScannerOutput& out) {
  std::vector<std::string> v;
  for (const auto& m : out.models) v.push_back(m.id);
  std::sort(v.begin(), v.end());
  return v;
}

const ModelEntry* find(const ScannerOutput& out, std::string_view id) {
  for (const auto& m : out.models)
    if (m.id == id) return &m;
  return nullptr;
}

TEST(HuggingFaceScan, CacheFolderRulesTheFirstThatGivesAPathDecides) {
  Sandbox sb;
  sb.dir(std::string(kHomeCache) + "/models--home--cache");
  sb.dir("hub-cache/models--hub--cache");
  sb.dir("hf-home/hub/models--hf--home");
  sb.dir("hf-home-without-hub/models--not--here");
  const std::string hub_cache = sb.path("hub-cache").string();
  const std::string hf_home = sb.path("hf-home").string();
  const std::string missing = sb.path("missing").string();

  struct Case {
    std::optional<std::string> hub_cache, hf_home;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {hub_cache, hf_home, {"hf-models--hub--cache"}},
      {missing, hf_home, {"hf-models--hf--home"}},
      {"", hf_home, {"hf-models--hf--home"}},
      {missing, missing, {"hf-models--home--cache"}},
      {std::nullopt, std::nullopt, {"hf-models--home--cache"}},
      // HF_HOME exists but has no hub: nothing, and the home cache is not looked at.
      {std::nullopt, sb.path("hf-home-without-hub").string(), {}},
  };
  for (const auto& c : cases) {
    Folders folders = sandbox_folders(sb);
    if (c.hub_cache) folders.hf_hub_cache = *c.hub_cache;
    if (c.hf_home) folders.hf_home = *c.hf_home;
    auto out = scan_huggingface(folders);
    EXPECT_EQ(ids(out), c.ids) << c.hub_cache.value_or("-") << " " << c.hf_home.value_or("-");
    EXPECT_TRUE(out.errors.empty());
  }
}

TEST(HuggingFaceScan, RepositoryFoldersAndTheirNames) {
  Sandbox sb;
  const std::string hub = kHomeCache;
  sb.dir(hub + "/models--someorg--somemodel");
  sb.dir(hub + "/models--a--b--c");
  sb.dir(hub + "/models--gpt2");
  sb.dir(hub + "/models--");
  sb.dir(hub + "/datasets--x");
  sb.dir(hub + "/models-x");
  sb.file(hub + "/models--plainfile");
  sb.file(hub + "/version.txt", "1");
  auto target = sb.dir("elsewhere/repo");
  sb.link(hub + "/models--linked--repo", target);
  sb.link(hub + "/models--dangling", sb.path("nothing-here"));

  auto out = scan_huggingface(sandbox_folders(sb));
  EXPECT_TRUE(out.errors.empty());
  struct Expect {
    const char* id;
    const char* name;
  };
  const Expect expected[] = {
      {"hf-models--someorg--somemodel", "someorg/somemodel"},
      {"hf-models--a--b--c", "a/b--c"},
      {"hf-models--gpt2", "gpt2"},
      {"hf-models--", ""},
      {"hf-models--linked--repo", "linked/repo"},
  };
  EXPECT_EQ(out.models.size(), std::size(expected));
  for (const auto& e : expected) {
    const ModelEntry* m = find(out, e.id);
    ASSERT_NE(m, nullptr) << e.id;
    EXPECT_EQ(m->name, e.name);
    EXPECT_EQ(m->source, ModelSource::HuggingFace);
    EXPECT_EQ(m->primary_path, sb.path(hub + "/" + std::string(e.id).substr(3)).string());
    EXPECT_EQ(m->size_bytes, 0u);
    EXPECT_EQ(m->last_modified, 0);
    EXPECT_EQ(m->delete_risk, DeleteRisk::Safe);
  }
}

TEST(HuggingFaceScan, SizeIsEveryRegularFileUnderBlobsWithTheNewestTime) {
  Sandbox sb;
  const std::string repo = std::string(kHomeCache) + "/models--org--big";
  auto b1 = sb.sparse(repo + "/blobs/aaaa", 9'000'000'000);
  auto b2 = sb.sparse(repo + "/blobs/bbbb.incomplete", 3'000'000'000);
  auto b3 = sb.file(repo + "/blobs/nested/cccc", "12345");
  test::set_mtime(b1, 1'600'000'000);
  test::set_mtime(b2, 1'700'000'000);
  test::set_mtime(b3, 1'650'000'000, 999'999'999);
  // Links, in blobs or in snapshots, add nothing.
  sb.link(repo + "/blobs/link", b1);
  sb.link(repo + "/snapshots/main/model.safetensors", b1);
  sb.sparse(repo + "/snapshots/main/stray", 1'000);
  sb.dir(std::string(kHomeCache) + "/models--org--empty/blobs");

  auto out = scan_huggingface(sandbox_folders(sb));
  const ModelEntry* big = find(out, "hf-models--org--big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size_bytes, 12'000'000'005u);
  EXPECT_EQ(big->reclaimable_bytes, 12'000'000'005u);
  EXPECT_EQ(big->last_modified, 1'700'000'000);
  EXPECT_TRUE(big->is_large);
  EXPECT_EQ(big->all_paths, std::vector<std::string>{sb.path(repo).string()});
  EXPECT_EQ(big->quantization, std::nullopt);
  EXPECT_EQ(big->description, std::nullopt);

  const ModelEntry* empty = find(out, "hf-models--org--empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_EQ(empty->last_modified, 0);
}

TEST(HuggingFaceScan, LinkedBlobsFolderIsFollowed) {
  Sandbox sb;
  auto real = sb.dir("external/blobs");
  sb.sparse("external/blobs/x", 42);
  sb.link(std::string(kHomeCache) + "/models--o--r/blobs"), real);
  auto out = scan_huggingface(sandbox_folders(sb));
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 42u);
}

TEST(HuggingFaceScan, CacheThatCannotBeListedGivesOneError) {
  Sandbox sb;
  auto file = sb.file("not-a-folder", "x");
  Folders folders = sandbox_folders(sb);
  folders.hf_hub_cache = file;
  auto out = scan_huggingface(folders);
  EXPECT_TRUE(out.models.empty());
  EXPECT_EQ(out.errors,
            std::vector<std::string>{"Cannot read Hugging Face cache: Not a directory"});
}

}  // namespace
}  // namespace corvane
