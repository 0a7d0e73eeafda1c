/*
 * Tests the text-generation-webui scanner on a sandbox home. The scanner finds models under the
 * models folder of either install folder name. Each folder or loose file there becomes one record,
 * and a linked models folder is followed. An unreadable folder gives one error while the other
 * records remain. A file hard-linked from LM Studio's store counts once in the merged totals. Each
 * test lays out files, builds ToolFolders so nothing running on the machine marks records Risky,
 * then checks the scanner's output.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(TextGenWebUiScanner, ModelFoldersAndFilesOfEachInstall) {
  // One expected record: where it lies below the home, its id and its size.
  struct Case {
    const char* path;  // below the home
    const char* id;
    std::uint64_t bytes;
  };
  // llama-3-8b is a folder, so its size is the sum of its two files, 1000 + 2000 = 3000. The gguf
  // file's id is its lowercased stem, mistral-7b.Q4_K_M becoming textgen-mistral-7b.q4_k_m.
  const Case cases[] = {
      {"text-generation-webui/models/llama-3-8b", "textgen-llama-3-8b", 3000},
      {"text-generation-webui/models/mistral-7b.Q4_K_M.gguf", "textgen-mistral-7b.q4_k_m", 2000},
      {"text-generation-webui-main/models/phi-2", "textgen-phi-2", 1000},
  };
  Sandbox s;
  s.file("text-generation-webui/models/llama-3-8b/config.json", content_of_size(1000, 'c'));
  s.file("text-generation-webui/models/llama-3-8b/model.safetensors", content_of_size(2000, 'm'));
  s.file("text-generation-webui/models/mistral-7b.Q4_K_M.gguf", content_of_size(2000, 'g'));
  // This placeholder text file and the config.yaml below sit in models but give no record, as the
  // count of three checked below shows.
  s.file("text-generation-webui/models/place-your-models-here.txt", "");
  s.file("text-generation-webui/models/config.yaml", "x: 1");
  s.file("text-generation-webui-main/models/phi-2/model.safetensors", content_of_size(1000, 'p'));
  // A models folder outside any install folder gives no record.
  s.file("other/models/x.gguf", content_of_size(1000, 'x'));
  ToolFolders tf(s);
  auto out = scan_textgen_webui(tf.folders);
  EXPECT_TRUE(out.errors.empty());
  // Exactly the three expected records; a stray record from the text or yaml file would fail here.
  ASSERT_EQ(out.models.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* m = find_id(out.models, c.id);
    ASSERT_NE(m, nullptr) << c.id;
    EXPECT_EQ(m->primary_path, s.path(c.path).string());
    EXPECT_EQ(m->size_bytes, c.bytes);
    EXPECT_EQ(m->source, ModelSource::TextGenWebUi);
  }
  // The quantization keeps its original case from the file name, unlike the id.
  EXPECT_EQ(find_id(out.models, "textgen-mistral-7b.q4_k_m")->quantization, "Q4_K_M");
}

TEST(TextGenWebUiScanner, ALinkedModelsFolderIsFollowed) {
  Sandbox s;
  s.file("disk/models/a.gguf", content_of_size(100, 'a'));
  s.dir("text-generation-webui");
  // The install's models folder is a symbolic link to a folder elsewhere; finding textgen-a proves
  // the scanner goes through it.
  s.link("text-generation-webui/models", s.path("disk/models"));
  ToolFolders tf(s);
  EXPECT_EQ(sorted_ids(scan_textgen_webui(tf.folders).models), Ids{"textgen-a"});
}

TEST(TextGenWebUiScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.file("text-generation-webui/models/a/deep/model.safetensors", content_of_size(100, 'a'));
  s.file("text-generation-webui/models/a/config.json", content_of_size(100, 'c'));
  s.file("text-generation-webui/models/b.gguf", content_of_size(100, 'b'));
  // deep lies inside model folder a. Folder a is still listed from its readable config.json, and
  // the error names only deep.
  DeniedFolder denied(s.path("text-generation-webui/models/a/deep"));
  ToolFolders tf(s);
  // Runs the scan without root's file capabilities, so the chmod 0 above stops it even when the
  // tests run as root.
  auto out = scan_without_file_capabilities(scan_textgen_webui, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), (Ids{"textgen-a", "textgen-b"}));
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " +
                                      s.path("text-generation-webui/models/a/deep").string() +
                                      ": Permission denied"}));
}

TEST(TextGenWebUiScanner, AFileSharedByHardLinkWithLmStudioCountsOnce) {
  Sandbox s;
  auto lm = s.file(".lmstudio/models/org/repo/m.gguf", content_of_size(9000, 'g'));
  // Both names share one file's data, 9000 bytes.
  hard_link(lm, s.path("text-generation-webui/models/m.gguf"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_lmstudio, scan_textgen_webui);
  // Both stores list the file, but its bytes go to the summary once: none to TextGenWebUi, 9000 in
  // all.
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.summary.bytes(ModelSource::TextGenWebUi), 0u);
  EXPECT_EQ(result.summary.total_bytes, 9000u);
}

}  // namespace
}  // namespace corvane
