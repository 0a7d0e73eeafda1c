/*
 * Tests `scan_gpt4all` over a sandbox home. Model files in the desktop app's folder and in
 * ".cache/gpt4all" become records with ids of "gpt4all-" plus the lowercased stem, while chat and
 * database files give none. The tests also cover a linked folder, an unreadable folder reported as
 * an error, a file hard linked with LM Studio counted once, and delete risk while a local port
 * answers.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(Gpt4AllScanner, DesktopAndPythonFolders) {
  struct Case {
    const char* file;
    const char* id;
  };
  const Case cases[] = {
      {".local/share/nomic.ai/GPT4All/Meta-Llama-3-8B-Instruct.Q4_0.gguf",
       "gpt4all-meta-llama-3-8b-instruct.q4_0"},
      {".local/share/nomic.ai/GPT4All/ggml-model-gpt4all-falcon-q4_0.bin",
       "gpt4all-ggml-model-gpt4all-falcon-q4_0"},
      {".cache/gpt4all/orca-mini-3b-gguf2-q4_0.gguf", "gpt4all-orca-mini-3b-gguf2-q4_0"},
  };
  Sandbox s;
  for (const auto& c : cases) s.sparse(c.file, 5000);
  // Neither this chat file nor the database below may become a record; the exact count checks
  // that.
  s.file(".local/share/nomic.ai/GPT4All/gpt4all-1234.chat", "chat");
  s.file(".local/share/nomic.ai/GPT4All/localdocs_v2.db", "db");
  ToolFolders tf(s);
  auto out = scan_gpt4all(tf.folders);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* m = find_id(out.models, c.id);
    ASSERT_NE(m, nullptr) << c.id;
    EXPECT_EQ(m->primary_path, s.path(c.file).string());
    EXPECT_EQ(m->source, ModelSource::Gpt4All);
    EXPECT_EQ(m->delete_risk, DeleteRisk::Safe);
  }
  // The quantization is taken from the file name: "Q4_0".
  EXPECT_EQ(find_id(out.models, cases[0].id)->quantization, "Q4_0");
}

TEST(Gpt4AllScanner, ALinkedFolderIsFollowed) {
  Sandbox s;
  s.sparse("disk/gpt4all/model.gguf", 100);
  s.dir(".local/share/nomic.ai");
  // The app folder is a symbolic link to a folder elsewhere in the sandbox, and its model is still
  // found.
  s.link(".local/share/nomic.ai/GPT4All", s.path("disk/gpt4all"));
  ToolFolders tf(s);
  EXPECT_EQ(sorted_ids(scan_gpt4all(tf.folders).models), Ids{"gpt4all-model"});
}

TEST(Gpt4AllScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.sparse(".local/share/nomic.ai/GPT4All/old/a.gguf", 100);
  s.sparse(".local/share/nomic.ai/GPT4All/b.gguf", 100);
  // While `denied` lives, "old" cannot be read: its model is missing and one "Permission denied"
  // error is listed, but `b.gguf` is still found.
  DeniedFolder denied(s.path(".local/share/nomic.ai/GPT4All/old"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_gpt4all, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), Ids{"gpt4all-b"});
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " +
                                      s.path(".local/share/nomic.ai/GPT4All/old").string() +
                                      ": Permission denied"}));
}

TEST(Gpt4AllScanner, AFileSharedByHardLinkWithLmStudioCountsOnce) {
  Sandbox s;
  auto lm = s.file(".lmstudio/models/org/repo/m.gguf", content_of_size(9000, 'g'));
  hard_link(lm, s.path(".local/share/nomic.ai/GPT4All/m.gguf"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_lmstudio, scan_gpt4all);
  ASSERT_EQ(result.models.size(), 2u);
  // The GPT4All record adds no bytes, so the 9000-byte file is counted once in the total.
  EXPECT_EQ(result.summary.bytes(ModelSource::Gpt4All), 0u);
  EXPECT_EQ(result.summary.total_bytes, 9000u);
}

TEST(Gpt4AllScanner, RiskyWhileItsServerAnswers) {
  Sandbox s;
  s.sparse(".local/share/nomic.ai/GPT4All/b.gguf", 100);
  ToolFolders tf(s);
  LocalPort server(true);
  // Points GPT4All's tool port at a listening local socket, which makes its records Risky.
  tf.folders.tool_ports[store_index(ModelSource::Gpt4All)] = server.port();
  EXPECT_EQ(scan_gpt4all(tf.folders).models.at(0).delete_risk, DeleteRisk::Risky);
}

}  // namespace
}  // namespace corvane
