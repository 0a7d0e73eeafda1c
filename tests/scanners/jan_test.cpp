#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(JanScanner, DataFoldersAndModelFolders) {
  struct Case {
    const char* data;            // Jan's data folder below the sandbox root
    const char* variable_value;  // XDG_CONFIG_HOME below the sandbox root, or unset
  };
  const Case cases[] = {
      {"home/.config/Jan/data", nullptr},
      {"xdg/Jan/data", "xdg"},
      {"home/.local/share/Jan/data", nullptr},
      {"home/jan", nullptr},
  };
  for (const auto& c : cases) {
    Sandbox s;
    if (c.variable_value) s.set_env("XDG_CONFIG_HOME", (s.root() / c.variable_value).string());
    const fs::path models = s.root() / c.data / "models";
    s.file((models / "llamacpp/qwen3-4b/model.yml").string(), "name: qwen");
    s.file((models / "llamacpp/qwen3-4b/model.gguf").string(), content_of_size(4000, 'q'));
    s.file((models / "tinyllama/model.json").string(), "{}");
    s.file((models / "tinyllama/tinyllama-Q4_K_M.gguf").string(), content_of_size(1000, 't'));
    s.file((models / "loose-Q8_0.gguf").string(), content_of_size(500, 'l'));
    ToolFolders tf(s, true);
    auto out = scan_jan(tf.folders);
    EXPECT_TRUE(out.errors.empty()) << c.data;
    EXPECT_EQ(sorted_ids(out.models),
              (Ids{"jan-llamacpp_qwen3-4b", "jan-loose-q8_0.gguf", "jan-tinyllama"}))
        << c.data;
    const auto* qwen = find_id(out.models, "jan-llamacpp_qwen3-4b");
    ASSERT_NE(qwen, nullptr);
    EXPECT_EQ(qwen->name, "llamacpp/qwen3-4b");
    EXPECT_EQ(qwen->size_bytes, 4000u + 10);
    EXPECT_EQ(qwen->source, ModelSource::Jan);
    EXPECT_EQ(fs::path(qwen->primary_path), models / "llamacpp/qwen3-4b");
  }
}

TEST(JanScanner, ALinkedModelFolderIsFollowed) {
  Sandbox s;
  s.file("disk/m/model.json", "{}");
  s.file("disk/m/m.gguf", content_of_size(800, 'm'));
  s.dir(".config/Jan/data/models");
  s.link(".config/Jan/data/models/m", s.path("disk/m"));
  ToolFolders tf(s);
  auto out = scan_jan(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 802u);
}

TEST(JanScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.file("jan/models/a/model.json", "{}");
  s.file("jan/models/b/model.json", "{}");
  s.file("jan/models/b/b.gguf", content_of_size(100, 'b'));
  DeniedFolder denied(s.path("jan/models/a"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_jan, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), Ids{"jan-b"});
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " + s.path("jan/models/a").string() +
                                      ": Permission denied"}));
}

TEST(JanScanner, AFileSharedByHardLinkWithLmStudioCountsOnce) {
  Sandbox s;
  auto lm = s.file(".lmstudio/models/org/repo/m.gguf", content_of_size(9000, 'g'));
  s.file("jan/models/m/model.json", "");
  hard_link(lm, s.path("jan/models/m/m.gguf"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_lmstudio, scan_jan);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.summary.bytes(ModelSource::Jan), 0u);
  EXPECT_EQ(result.summary.total_bytes, 9000u);
}

TEST(JanScanner, RiskyWhileItsServerAnswers) {
  Sandbox s;
  s.file("jan/models/b/model.json", "{}");
  ToolFolders tf(s);
  LocalPort server(true);
  tf.folders.tool_ports[store_index(ModelSource::Jan)] = server.port();
  EXPECT_EQ(scan_jan(tf.folders).models.at(0).delete_risk, DeleteRisk::Risky);
}

}  // namespace
}  // namespace corvane
