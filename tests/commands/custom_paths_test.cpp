/*
 * Tests the custom-folder store, which lives at .corvane/custom_paths.json inside a fresh Sandbox
 * per test. The add, remove and get commands run either in-process through run_command or as
 * separate processes through run_cmd. The tests pin the exact pretty-printed file text, and check
 * that content which is not a JSON array of strings reads as empty and is left untouched. An
 * unusable store is set aside as a numbered .bak copy before it is replaced, and some inputs are
 * refused before anything is written. The last test adds a custom folder and runs scan_all to
 * check that trash folders and the app's own folder are never listed.
 */
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "core/custom_paths.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/run_cmd.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::run_cmd;
using test::Sandbox;
using Paths = std::vector<std::string>;
namespace fs = std::filesystem;

using test::run_command;

// Wraps the in-process command so each test passes only the path; the Answer carries ok and the
// JSON text.
Answer add(const std::string& path) {
  return run_command("add_custom_path", {{"path", path}});
}
Answer remove(const std::string& path) {
  return run_command("remove_custom_path", {{"path", path}});
}

// The store's location in the sandbox, whose bytes the tests compare directly.
fs::path store_file(const Sandbox& s) {
  return s.path(".corvane/custom_paths.json");
}

TEST(CustomPathCommands, AddIsExactTextOnceAndWrittenPretty) {
  Sandbox s;
  // Getting with nothing added answers "[]" and does not create the .corvane folder, so reading
  // alone never writes.
  EXPECT_EQ(run_command("get_custom_paths").json, "[]");
  EXPECT_FALSE(fs::exists(s.path(".corvane")));

  auto first = add("/models");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, "null");
  // The write time is recorded so the duplicate add below can show the file is left alone, not
  // rewritten with the same text.
  auto written = fs::last_write_time(store_file(s));
  EXPECT_EQ(add("/models").json, "null");
  EXPECT_EQ(fs::last_write_time(store_file(s)), written);  // already listed: not written
  // Paths compare as exact text: "/models/" differs from "/models" by its trailing slash and
  // becomes a second entry.
  EXPECT_EQ(add("/models/").json, "null");
  // The quote, backslash, non-ASCII letter and newline exercise JSON escaping: the file holds them
  // escaped, one entry per line with two-space indent and no final newline.
  EXPECT_EQ(add("/odd \"quoted\" \\ é\n").json, "null");

  EXPECT_EQ(read_all(store_file(s)),
            "[\n  \"/models\",\n  \"/models/\",\n  \"/odd \\\"quoted\\\" \\\\ é\\n\"\n]");
  // The get answer is compact JSON, unlike the indented file.
  EXPECT_EQ(run_command("get_custom_paths").json,
            R"(["/models","/models/","/odd \"quoted\" \\ é\n"])");
}

TEST(CustomPathCommands, RemoveTakesEveryEqualEntryAndAlwaysWrites) {
  Sandbox s;
  // The file lists "/a" twice; loading keeps duplicates and their order as written.
  s.file(".corvane/custom_paths.json", R"(["/a", "/b", "/a", "/c"])");
  EXPECT_EQ(load_custom_paths(), (Paths{"/a", "/b", "/a", "/c"}));
  // One remove drops both copies of "/a", leaving "/b" then "/c".
  EXPECT_TRUE(remove("/a").ok);
  EXPECT_EQ(read_all(store_file(s)), "[\n  \"/b\",\n  \"/c\"\n]");
  // Removing a path that is not listed still succeeds and leaves the file text the same.
  EXPECT_TRUE(remove("/not-listed").ok);
  EXPECT_EQ(read_all(store_file(s)), "[\n  \"/b\",\n  \"/c\"\n]");
  EXPECT_TRUE(remove("/b").ok);
  EXPECT_TRUE(remove("/c").ok);
  // With the last entry gone the file holds "[]" with no inner newline, and a valid store is never
  // copied aside, so no .bak appears.
  EXPECT_EQ(read_all(store_file(s)), "[]");
  EXPECT_FALSE(fs::exists(s.path(".corvane/custom_paths.json.bak")));
}

TEST(CustomPathCommands, RemoveWithoutAStoreCreatesAnEmptyOne) {
  Sandbox s;
  // With no store at all, remove succeeds and writes an empty list.
  EXPECT_TRUE(remove("/x").ok);
  EXPECT_EQ(read_all(store_file(s)), "[]");
}

TEST(CustomPathStore, ContentThatIsNotAListOfStringsReadsAsEmpty) {
  // Each content breaks one rule: an object not an array, a non-string member, text after the
  // array, bytes before the opening bracket, a string holding a raw 0xff byte, nothing at all,
  // null, a bare string.
  const char* contents[] = {
      R"({"paths": ["/a"]})",
      R"(["/a", 1])",
      R"(["/a"] x)",
      "\xEF\xBB\xBF[\"/a\"]",
      "[\"\xff\"]",
      "",
      "null",
      R"("/a")",
  };
  for (const char* content : contents) {
    // A fresh Sandbox per content, so each case starts with only that one file.
    Sandbox s;
    s.file(".corvane/custom_paths.json", content);
    EXPECT_EQ(load_custom_paths(), Paths{}) << content;
    EXPECT_EQ(run_command("get_custom_paths").json, "[]");
    EXPECT_EQ(read_all(store_file(s)), content);  // loading never changes the file
  }
}

TEST(CustomPathStore, WhiteSpaceAroundTheArrayIsAllowed) {
  Sandbox s;
  // Spaces, tabs, CR and LF before and after the array and between members are accepted.
  s.file(".corvane/custom_paths.json", " \n\t[ \"/a\" ,\"/b\"]\r\n ");
  EXPECT_EQ(load_custom_paths(), (Paths{"/a", "/b"}));
}

TEST(CustomPathCommands, UnusableStoreIsKeptBesideBeforeItIsReplaced) {
  Sandbox s;
  // A hand-edited store with a trailing comma and no closing brace, which cannot be loaded.
  s.file(".corvane/custom_paths.json", "{\"hand-edited\": [\"/a\",]");
  // The broken store reads as empty, so the result holds only "/new", while the old bytes are kept
  // unchanged in custom_paths.json.bak.
  EXPECT_TRUE(add("/new").ok);
  EXPECT_EQ(read_all(store_file(s)), "[\n  \"/new\"\n]");
  EXPECT_EQ(read_all(s.path(".corvane/custom_paths.json.bak")), "{\"hand-edited\": [\"/a\",]");

  // A valid store is replaced without a copy; the earlier copy stays.
  EXPECT_TRUE(remove("/new").ok);
  EXPECT_EQ(read_all(store_file(s)), "[]");
  EXPECT_EQ(read_all(s.path(".corvane/custom_paths.json.bak")), "{\"hand-edited\": [\"/a\",]");
}

TEST(CustomPathCommands, EachUnusableStoreGetsItsOwnCopy) {
  Sandbox s;
  // With .bak already taken, the second broken store goes to .bak.1, so the first copy is not
  // overwritten.
  s.file(".corvane/custom_paths.json", "first broken");
  EXPECT_TRUE(add("/a").ok);
  s.file(".corvane/custom_paths.json", "second broken");
  EXPECT_TRUE(add("/b").ok);
  EXPECT_EQ(read_all(s.path(".corvane/custom_paths.json.bak")), "first broken");
  EXPECT_EQ(read_all(s.path(".corvane/custom_paths.json.bak.1")), "second broken");
  // Only "/b" remains, since the second broken store read as empty before the add.
  EXPECT_EQ(load_custom_paths(), (Paths{"/b"}));
}

TEST(CustomPathCommands, PathsHoldingNulAreRefusedAndNeverLoaded) {
  Sandbox s;
  // A NUL inside the path, built with std::string(1, '\0') because a string literal would end at
  // it.
  const std::string with_nul = s.path("models").native() + std::string(1, '\0') + "x";
  auto answer = add(with_nul);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Invalid path")");
  // The refused path is answered before any write: the store is not created.
  EXPECT_FALSE(fs::exists(store_file(s)));
  s.file(".corvane/custom_paths.json", R"(["/a\u0000b", "/c"])");
  EXPECT_EQ(load_custom_paths(), (Paths{"/c"}));
}

// Twelve separate processes add distinct paths at once; all twelve must end up in the store, so no
// process may overwrite another's read-modify-write.
TEST(CustomPathCommands, ConcurrentAddsFromManyProcessesAreAllKept) {
  Sandbox s;
  constexpr int kCount = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([i] {
      auto out =
          run_cmd("add_custom_path", nlohmann::json{{"path", "/p" + std::to_string(i)}}.dump());
      EXPECT_EQ(out.exit_code, 0) << out.out;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_custom_paths().size(), static_cast<std::size_t>(kCount));
}

// The link points at gone.json, which does not exist.
TEST(CustomPathCommands, UnreadableStoreIsKeptByLinkingIt) {
  Sandbox s;
  // A dangling link cannot be read, yet it is the user's file.
  s.link(".corvane/custom_paths.json", s.path("gone.json"));
  // The dangling link is kept as .bak, still a link to the same target, and a new empty store
  // takes its place.
  EXPECT_TRUE(remove("/a").ok);
  EXPECT_EQ(read_all(store_file(s)), "[]");
  EXPECT_TRUE(fs::is_symlink(s.path(".corvane/custom_paths.json.bak")));
  EXPECT_EQ(fs::read_symlink(s.path(".corvane/custom_paths.json.bak")), s.path("gone.json"));
}

TEST(CustomPathCommands, StoreThatCannotBeKeptOrWrittenFailsAndChangesNothing) {
  // Creating a file inside custom_paths.json makes that name a folder.
  Sandbox s;
  // A folder in the store's place can neither be read, kept by a link nor replaced.
  s.file(".corvane/custom_paths.json/inside", "x");
  auto answer = add("/a");
  EXPECT_FALSE(answer.ok);
  // The error says the store could not be kept; the folder and its content stay as they were and
  // no .bak is made.
  EXPECT_NE(answer.json.find("could not be kept"), std::string::npos) << answer.json;
  EXPECT_EQ(read_all(s.path(".corvane/custom_paths.json/inside")), "x");
  EXPECT_FALSE(fs::exists(s.path(".corvane/custom_paths.json.bak")));
}

TEST(CustomPathCommands, FolderThatCannotBeCreatedFailsWithTheSystemText) {
  Sandbox s;
  // A file named .corvane blocks creating the store's folder.
  s.file(".corvane", "a file where the folder should be");
  auto answer = add("/a");
  EXPECT_FALSE(answer.ok);
  // The error is the system's message as a JSON string, longer than the two quotes of an empty
  // string.
  EXPECT_GT(answer.json.size(), 2u);  // the system's text, whichever it is
  EXPECT_EQ(read_all(s.path(".corvane")), "a file where the folder should be");
}

// A folder is named by its full path: an empty or relative one would be read
// from wherever the program happens to run.
TEST(CustomPathCommands, EmptyAndRelativePathsAreRefused) {
  Sandbox s;
  // Each refused path with its exact answer; "~/models" counts as relative, so a leading tilde is
  // not expanded.
  const struct {
    const char* path;
    const char* answer;
  } cases[] = {
      {"", R"("No folder was given")"},
      {"models", R"("A custom folder must be an absolute path: models")"},
      {"./models", R"("A custom folder must be an absolute path: ./models")"},
      {"~/models", R"("A custom folder must be an absolute path: ~/models")"},
  };
  for (const auto& c : cases) {
    auto answer = add(c.path);
    EXPECT_FALSE(answer.ok) << c.path;
    EXPECT_EQ(answer.json, c.answer);
  }
  // None of the refused adds created the store.
  EXPECT_FALSE(fs::exists(store_file(s)));
}

TEST(CustomPathCommands, PathIsARequiredString) {
  Sandbox s;
  // A missing key is answered with text naming both the command and the key.
  EXPECT_EQ(run_command("add_custom_path").json,
            "\"invalid args `path` for command `add_custom_path`: command add_custom_path missing "
            "required key path\"");
  // A number where the path string is required is refused too, and neither call creates .corvane.
  EXPECT_FALSE(run_command("remove_custom_path", {{"path", 5}}).ok);
  EXPECT_FALSE(fs::exists(s.path(".corvane")));
}

// The same round trip through separate processes: exit code 0 and the printed answer match the
// in-process results, and the file text is the same.
TEST(CustomPathCommandsProcess, AddGetRemove) {
  Sandbox s;
  auto added = run_cmd("add_custom_path", R"({"path":"/x"})");
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.out, "null");
  auto listed = run_cmd("get_custom_paths");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, R"(["/x"])");
  EXPECT_EQ(read_all(store_file(s)), "[\n  \"/x\"\n]");
  auto removed = run_cmd("remove_custom_path", R"({"path":"/x"})");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "null");
  EXPECT_EQ(read_all(store_file(s)), "[]");
  EXPECT_EQ(run_cmd("get_custom_paths").out, "[]");
}

// A custom folder that holds the home folder holds the trash and Corvane's own
// folder too: neither is listed, however the custom folder is spelt, nor is
// anything when the custom folder lies inside one of them.
TEST(CustomFolderScan, NeverListsTheTrashOrCorvanesOwnFolder) {
  // Spellings of home with a trailing slash or through a link must still exclude the trash and the
  // own folder, so one model is listed; folders in or at those places list none.
  const struct {
    const char* name;
    std::function<std::string(const Sandbox&)> folder;
    std::size_t listed;  // keep.gguf and nothing else, or nothing
  } cases[] = {
      {"home", [](const Sandbox& s) { return s.home().native(); }, 1},
      {"home/", [](const Sandbox& s) { return s.home().native() + "/"; }, 1},
      {"a link to home", [](const Sandbox& s) { return s.link("../home-link", s.home()).native(); },
       1},
      {"the trash", [](const Sandbox& s) { return s.path(".local/share/Trash").native(); }, 0},
      {"in the trash", [](const Sandbox& s) { return s.path(".local/share/Trash/files").native(); },
       0},
      {"the data trash", [](const Sandbox& s) { return s.path("xdg-data/Trash").native(); }, 0},
      {"Corvane's folder", [](const Sandbox& s) { return s.path(".corvane").native(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    // XDG_DATA_HOME points at xdg-data, so its Trash is a second trash place beside
    // .local/share/Trash under home.
    s.set_env("XDG_DATA_HOME", s.path("xdg-data").native());
    // One sparse model in each place; only models/keep.gguf lies outside the trash folders and the
    // own folder.
    s.sparse("models/keep.gguf", 2'000'000);
    s.sparse(".local/share/Trash/files/old.gguf", 2'000'000);
    s.sparse("xdg-data/Trash/files/other.gguf", 2'000'000);
    s.sparse(".corvane/own.gguf", 2'000'000);
    ASSERT_TRUE(add(c.folder(s)).ok);
    auto scan = nlohmann::json::parse(run_command("scan_all", {{"includeLoose", false}}).json);
    // ASSERT stops this case before indexing the list when the count differs.
    ASSERT_EQ(scan["models"].size(), c.listed) << scan.dump();
    if (c.listed == 1) {
      EXPECT_EQ(scan["models"][0]["name"], "keep.gguf");
    }
  }
}

}  // namespace
}  // namespace corvane
