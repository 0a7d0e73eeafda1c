#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(HfDatasetsScanner, CacheFolderFromTheVariablesAndDefaults) {
  struct Case {
    const char* name;
    const char* variable;  // set to the sandbox root's `value`, or nothing
    const char* value;
    const char* expected;  // below the sandbox root
  };
  const Case cases[] = {
      {"default", nullptr, nullptr, "home/.cache/huggingface/datasets"},
      {"XDG_CACHE_HOME", "XDG_CACHE_HOME", "xdg", "xdg/huggingface/datasets"},
      {"HF_HOME", "HF_HOME", "hf", "hf/datasets"},
      {"HF_DATASETS_CACHE", "HF_DATASETS_CACHE", "ds", "ds"},
  };
  for (const auto& c : cases) {
    Sandbox s;
    if (c.variable) {
      fs::create_directories(s.root() / c.value);
      s.set_env(c.variable, (s.root() / c.value).string());
    }
    const fs::path cache = s.root() / c.expected;
    s.file((cache / "owner___set/default/0.0.0/abc/data.arrow").string(),
           content_of_size(4096, 'd'));
    s.file((cache / "downloads/extracted/xyz/file.csv").string(), content_of_size(100, 'e'));
    s.file((cache / "downloads/123abc").string(), content_of_size(300, 'f'));
    s.file((cache / "owner___set.lock").string(), "");
    ToolFolders tf(s, true);
    auto out = scan_hf_datasets(tf.folders);
    EXPECT_TRUE(out.errors.empty()) << c.name;
    EXPECT_EQ(sorted_ids(out.models), (Ids{"hfds-downloads", "hfds-owner___set"})) << c.name;
    const auto* set = find_id(out.models, "hfds-owner___set");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->name, "owner/set");
    EXPECT_EQ(set->primary_path, (cache / "owner___set").string()) << c.name;
    EXPECT_EQ(set->size_bytes, 4096u);
    EXPECT_EQ(set->source, ModelSource::HfDatasets);
    const auto* downloads = find_id(out.models, "hfds-downloads");
    ASSERT_NE(downloads, nullptr);
    EXPECT_EQ(downloads->size_bytes, 400u);
    EXPECT_EQ(downloads->name, "Hugging Face datasets downloads");
  }
}

TEST(HfDatasetsScanner, ALinkedDatasetFolderIsFollowed) {
  Sandbox s;
  s.file("disk/set/data.arrow", content_of_size(1000, 'a'));
  s.link(".cache/huggingface/datasets/linked", s.path("disk/set"));
  ToolFolders tf(s);
  auto out = scan_hf_datasets(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 1000u);
}

TEST(HfDatasetsScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.file(".cache/huggingface/datasets/a/x/data.arrow", content_of_size(100, 'a'));
  s.file(".cache/huggingface/datasets/a/y.arrow", content_of_size(200, 'b'));
  s.file(".cache/huggingface/datasets/b/data.arrow", content_of_size(300, 'c'));
  DeniedFolder denied(s.path(".cache/huggingface/datasets/a/x"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_hf_datasets, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), (Ids{"hfds-a", "hfds-b"}));
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " +
                                      s.path(".cache/huggingface/datasets/a/x").string() +
                                      ": Permission denied"}));
}

TEST(HfDatasetsScanner, AFileSharedByHardLinkWithTheHubCacheCountsOnce) {
  Sandbox s;
  auto blob =
      s.file(".cache/huggingface/hub/datasets--owner--set/blobs/aaa", content_of_size(50000, 'x'));
  s.link(".cache/huggingface/hub/datasets--owner--set/snapshots/rev/data.parquet", blob);
  hard_link(blob, s.path(".cache/huggingface/datasets/downloads/aaa"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_huggingface, scan_hf_datasets);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.models[1].id, "hfds-downloads");
  EXPECT_EQ(result.summary.bytes(ModelSource::HfDatasets), 0u);
  EXPECT_EQ(result.summary.total_bytes, 50000u);
}

}  // namespace
}  // namespace corvane
