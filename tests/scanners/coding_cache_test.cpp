/*
 * Checks scan_coding_caches, which turns a Folders value into records and errors for assistant
 * caches. Each cache is either one whole folder or a listing whose subfolders each become a
 * project row. Each test builds files in a Sandbox, points Folders at it through sandbox_folders
 * or the environment, then compares records field by field or as sorted ids. The cases pin the
 * size rule, link handling, which config folder is read, and how project folder names become
 * display names.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// Each whole-folder row gets one 100,000-byte file, exactly the threshold, so every row is
// reported. Records are expected in the table's order, and primary_path is the folder, not the
// file inside it.
TEST(CodingCacheScanner, WholeFolderRowsWithTheirNamesIdsAndDescriptions) {
  struct Row {
    const char* folder;
    const char* id;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {".cursor/chat", "cache-cursor-chathistory", "Cursor — Chat History",
       "AI conversation history from Cursor IDE. Safe to delete — only removes past chats."},
      {".config/Cursor/Cache", "cache-cursor-appcache", "Cursor — App Cache",
       "Cursor application cache (downloaded assets, GPU cache). Safe to delete."},
      {".config/Cursor/CachedData", "cache-cursor-codecache", "Cursor — Code Cache",
       "Cursor application cache (downloaded assets, GPU cache). Safe to delete."},
      {".continue", "cache-continue.dev-modelcache", "Continue.dev — Model Cache",
       "Continue.dev assistant cache including downloaded model data and conversation history."},
      {".codeium", "cache-windsurf/codeium-aicache", "Windsurf / Codeium — AI Cache",
       "Windsurf / Codeium AI assistant cache including completions and local index."},
      {".config/github-copilot", "cache-githubcopilot-configcache", "GitHub Copilot — Config Cache",
       "GitHub Copilot configuration and local cache."},
  };
  Sandbox s;
  for (const auto& r : rows) s.sparse(std::string(r.folder) + "/data", 100'000);
  auto out = scan_coding_caches(sandbox_folders(s));
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& m = out.models[i];
    EXPECT_EQ(m.id, rows[i].id);
    EXPECT_EQ(m.name, rows[i].name);
    EXPECT_EQ(m.description, rows[i].description);
    EXPECT_EQ(m.source, ModelSource::CodingCache);
    EXPECT_EQ(m.primary_path, s.path(rows[i].folder).string());
    EXPECT_EQ(m.size_bytes, 100'000u);
    EXPECT_EQ(m.delete_risk, DeleteRisk::Safe);
    EXPECT_EQ(m.quantization, std::nullopt);
  }
}

// Size is the sum of regular files at any depth: 40,000 + 60,000 = 100,000. last_modified is the
// newer of the two times, 1,700,000,100, not the time of the deeper file.
TEST(CodingCacheScanner, MeasuresRegularFilesToAnyDepthWithTheNewestTime) {
  Sandbox s;
  auto a = s.sparse(".cursor/chat/a", 40'000);
  auto b = s.sparse(".cursor/chat/deep/er/b", 60'000);
  test::set_mtime(a, 1'700'000'100);
  test::set_mtime(b, 1'700'000'000);
  // Links inside are not followed or counted.
  auto big = s.sparse("outside/big", 10'000'000);
  s.link(".cursor/chat/link-to-file", big);
  s.link(".cursor/chat/link-to-folder", s.path("outside"));
  auto out = scan_coding_caches(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 1u);
  // Counting the file link would give 10,100,000, and following the folder link would add the same
  // 10,000,000 again.
  EXPECT_EQ(out.models[0].size_bytes, 100'000u);
  EXPECT_EQ(out.models[0].last_modified, 1'700'000'100);
}

// The threshold applies to the folder's total, not to each file. 50,000 + 49,999 = 99,999 gives
// nothing; writing b again at 50,000 makes 100,000, which is reported.
TEST(CodingCacheScanner, ThresholdIsOneHundredThousandBytes) {
  Sandbox s;
  s.sparse(".cursor/chat/a", 50'000);
  s.sparse(".cursor/chat/b", 49'999);
  EXPECT_TRUE(scan_coding_caches(sandbox_folders(s)).models.empty());
  s.sparse(".cursor/chat/b", 50'000);
  EXPECT_EQ(sorted_ids(scan_coding_caches(sandbox_folders(s)).models),
            Ids{"cache-cursor-chathistory"});
}

// Reads the folders from the environment: the rule is config_folder's.
TEST(CodingCacheScanner, RelativeConfigHomeIsIgnored) {
  // A relative XDG_CONFIG_HOME falls back to home's .config. Only the Cache file there is found;
  // the CachedData file under relative/config is never read.
  Sandbox s;
  s.set_env("XDG_CONFIG_HOME", "relative/config");
  s.sparse(".config/Cursor/Cache/x", 100'000);
  s.sparse("relative/config/Cursor/CachedData/x", 100'000);
  EXPECT_EQ(sorted_ids(scan_coding_caches(Folders::from_environment()).models),
            Ids{"cache-cursor-appcache"});
}

TEST(CodingCacheScanner, AbsoluteConfigHomeHoldsCursorButNotCopilot) {
  Sandbox s;
  auto config = s.root() / "xdg";
  Folders folders = sandbox_folders(s);
  folders.config = config;
  s.sparse("../xdg/Cursor/Cache/x", 100'000);
  s.sparse("../xdg/Cursor/User/workspaceStorage/project-one/x", 100'000);
  s.sparse("../xdg/github-copilot/x", 100'000);
  s.sparse(".config/Cursor/CachedData/x", 100'000);
  s.sparse(".config/github-copilot/x", 100'000);
  auto out = scan_coding_caches(folders);
  // The workspace project row comes first, then the app-cache row, then the config-cache row.
  ASSERT_EQ(out.models.size(), 3u);
  EXPECT_EQ(out.models[0].id, "cache-cursor-project-one");
  EXPECT_EQ(out.models[1].id, "cache-cursor-appcache");
  EXPECT_EQ(out.models[1].primary_path, (config / "Cursor/Cache").string());
  EXPECT_EQ(out.models[2].id, "cache-githubcopilot-configcache");
  EXPECT_EQ(out.models[2].primary_path, s.path(".config/github-copilot").string());
}

// The cases show the display-name rule for workspace folders. The 32-character hex name and the
// 36-character dashed name are cut to their first eight bytes plus an ellipsis in parentheses. The
// 20- and 33-character names appear whole after a middle dot.
TEST(CodingCacheScanner, ProjectFolderNames) {
  struct Case {
    std::string folder;
    std::string shown;
  };
  // In the last case the é fills bytes 8 and 9 (counting from 1), so a cut after eight bytes would
  // split it. The name keeps seven bytes instead, abcdefg.
  const Case cases[] = {
      {"3f2a9c1d8e7b6a5f4e3d2c1b0a998877", "Cursor — Workspace Index (3f2a9c1d…)"},
      {"0e6f4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "Cursor — Workspace Index (0e6f4b2a…)"},
      {"twenty-chars-name-xy", "Cursor — Workspace Index · twenty-chars-name-xy"},
      {"thirty-three-characters-long-xyz!",
       "Cursor — Workspace Index · thirty-three-characters-long-xyz!"},
      // 32 bytes with a two-byte character across the cut: the cut moves back.
      {"abcdefgé" + std::string(23, 'x'), "Cursor — Workspace Index (abcdefg…)"},
  };
  Sandbox s;
  for (const auto& c : cases) {
    s.sparse(".config/Cursor/User/workspaceStorage/" + c.folder + "/state.vscdb", 100'000);
  }
  auto out = scan_coding_caches(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), std::size(cases));
  for (const auto& c : cases) {
    // The id carries the full folder name, however the display name is cut.
    const auto* m = find_id(out.models, "cache-cursor-" + c.folder);
    ASSERT_NE(m, nullptr) << c.folder;
    EXPECT_EQ(m->name, c.shown);
    EXPECT_EQ(m->description,
              "Per-project code embeddings and AI context built by Cursor. Rebuilds automatically "
              "when you reopen the project.");
    EXPECT_EQ(m->primary_path, s.path(".config/Cursor/User/workspaceStorage/" + c.folder).string());
  }
}

// Under the projects listing, a folder starting with a dot, a plain file and a folder totalling
// 99,999 bytes give no row. my-project and the linked folder each hold 150,000 bytes and do get
// rows.
TEST(CodingCacheScanner, ProjectRowsSkipHiddenFoldersPlainFilesAndSmallProjects) {
  Sandbox s;
  s.sparse(".claude/projects/my-project/notes.jsonl", 150'000);
  s.sparse(".claude/projects/.hidden-project/notes.jsonl", 150'000);
  s.sparse(".claude/projects/plain-file.jsonl", 150'000);
  s.sparse(".claude/projects/small/notes.jsonl", 99'999);
  // A link to a folder is a project folder (it is followed when listing).
  s.sparse("elsewhere/linked/notes.jsonl", 150'000);
  s.link(".claude/projects/linked-project", s.path("elsewhere/linked"));
  auto out = scan_coding_caches(sandbox_folders(s));
  EXPECT_EQ(sorted_ids(out.models),
            (Ids{"cache-claudecode-linked-project", "cache-claudecode-my-project"}));
  const auto* m = find_id(out.models, "cache-claudecode-my-project");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "Claude Code — Project Memory · my-project");
  EXPECT_EQ(m->description,
            "Per-project memory and conversation summaries saved by Claude Code. Deleting removes "
            "AI context for those projects.");
  EXPECT_EQ(m->delete_risk, DeleteRisk::Safe);
  // The linked project is measured through its link, unlike links inside a folder, which the
  // earlier test shows are not counted.
  EXPECT_EQ(find_id(out.models, "cache-claudecode-linked-project")->size_bytes, 150'000u);
}

// Existing but empty folders, for either kind of row, give neither records nor errors.
TEST(CodingCacheScanner, NothingThereNothingReported) {
  Sandbox s;
  s.dir(".cursor/chat");
  s.dir(".claude/projects/empty");
  auto out = scan_coding_caches(sandbox_folders(s));
  EXPECT_TRUE(out.models.empty());
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace corvane
