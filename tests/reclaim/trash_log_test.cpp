/*
 * Tests the trash log: its exact pretty JSON text, a strict parser that takes entries as objects
 * or as positional arrays, path normalizing, recovery after a trash killed part way, and batched
 * listing of a large log. The kill test forks, has trash::step_hook kill the child at step n for
 * growing n, then lists the log in the parent and restores everything to prove nothing was lost.
 * The listing test writes thousands of entries whose stored files are deleted, replaced or left
 * without an info file, and checks the callback order and which entries remain logged.
 */
#include "reclaim/trash_log.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "reclaim/trash_info.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// Covers edge values: a space and a non-ASCII letter in paths, an empty trashed path, a negative
// time and the largest 64-bit unsigned size.
TrashEntry sample_entry() {
  return {"ollama-llama3-1700000000123456789",
          "llama3:8b",
          {"/h/a b", "/h/ü"},
          {"/h/.local/share/Trash/info/a b.trashinfo", ""},
          -5,
          18446744073709551615ULL,
          "Ollama",
          {}};
}

// The text ends at the closing bracket with no newline, unlike the move log, and empty lists print
// as [] on one line.
TEST(TrashLogFile, PrettyFormWithTwoSpacesAndNoFinalNewline) {
  TrashEntry empty{"x-0", "x", {}, {}, 0, 0, "Custom", {}};
  EXPECT_EQ(trash_log_text({sample_entry(), empty}),
            "[\n"
            "  {\n"
            "    \"id\": \"ollama-llama3-1700000000123456789\",\n"
            "    \"modelName\": \"llama3:8b\",\n"
            "    \"originalPaths\": [\n"
            "      \"/h/a b\",\n"
            "      \"/h/ü\"\n"
            "    ],\n"
            "    \"trashedPaths\": [\n"
            "      \"/h/.local/share/Trash/info/a b.trashinfo\",\n"
            "      \"\"\n"
            "    ],\n"
            "    \"trashedAt\": -5,\n"
            "    \"sizeBytes\": 18446744073709551615,\n"
            "    \"source\": \"Ollama\",\n"
            "    \"trashedItems\": []\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"x-0\",\n"
            "    \"modelName\": \"x\",\n"
            "    \"originalPaths\": [],\n"
            "    \"trashedPaths\": [],\n"
            "    \"trashedAt\": 0,\n"
            "    \"sizeBytes\": 0,\n"
            "    \"source\": \"Custom\",\n"
            "    \"trashedItems\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(trash_log_text({}), "[]");
}

TEST(TrashLogFile, ReadsObjectAndArrayFormsInAnyLayout) {
  auto round = parse_trash_log(trash_log_text({sample_entry()}));
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 1u);
  EXPECT_EQ(trash_log_text(*round), trash_log_text({sample_entry()}));

  // An object with its keys in another order plus an unknown key, then a seven-item array with no
  // trashedItems, separated by a newline and a tab. In the array, position six is the size (4) and
  // seven is the source.
  auto mixed = parse_trash_log(
      R"( [ {"source":"Loose","extra":{"a":1},"sizeBytes":1,"trashedAt":2,"trashedPaths":["t"],)"
      R"("originalPaths":["o"],"modelName":"m","id":"i"},)"
      "\n\t[\"j\",\"n\",[],[],3,4,\"Whisper\"] ] ");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0].id, "i");
  EXPECT_EQ((*mixed)[0].original_paths, std::vector<std::string>{"o"});
  EXPECT_EQ((*mixed)[0].trashed_at, 2);
  EXPECT_EQ((*mixed)[1].source, "Whisper");
  EXPECT_EQ((*mixed)[1].size_bytes, 4u);
  EXPECT_TRUE(parse_trash_log("[]"));
  EXPECT_TRUE(parse_trash_log("[]")->empty());
}

// Each text is refused as a whole, even with a good entry first. The cases are trailing text, a
// trailing comma, a missing or repeated key, wrong types, negative or fractional numbers, a time
// one past the largest signed 64-bit value, null for a list, six- or eight-item arrays, a bare
// string entry and invalid UTF-8.
TEST(TrashLogFile, AnyWrongPartMakesTheWholeFileUnreadable) {
  const std::string good =
      R"({"id":"i","modelName":"m","originalPaths":[],"trashedPaths":[],"trashedAt":1,"sizeBytes":2,"source":"s"})";
  // Builds a two-entry log whose second entry is good with one substring replaced; each from
  // occurs in good, so find always succeeds.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return "[" + good + "," + text + "]";
  };
  for (const std::string& text : {
           std::string("not json"),
           std::string("{}"),
           "[" + good + "] x",
           "[" + good + ",]",
           with(R"("id":"i",)", ""),
           with(R"("id":"i")", R"("id":"i","id":"j")"),
           with(R"("source":"s")", R"("source":"s","source":"s")"),
           with(R"("id":"i")", R"("id":7)"),
           with(R"("sizeBytes":2)", R"("sizeBytes":-2)"),
           with(R"("sizeBytes":2)", R"("sizeBytes":2.5)"),
           with(R"("trashedAt":1)", R"("trashedAt":1.0)"),
           with(R"("trashedAt":1)", R"("trashedAt":9223372036854775808)"),
           with(R"("originalPaths":[])", R"("originalPaths":[1])"),
           with(R"("trashedPaths":[])", R"("trashedPaths":null)"),
           "[" + good + R"(,["i","m",[],[],1,2])" + "]",
           "[" + good + R"(,["i","m",[],[],1,2,"s","extra"])" + "]",
           "[" + good + ",\"entry\"]",
           std::string("[\"\xff\"]"),
       })
    EXPECT_FALSE(parse_trash_log(text)) << text;
}

// A log as this version writes it, with the stored files' identities and an
// entry whose trash was cut short: it must keep loading, whatever becomes of
// the code that reads and writes it.
constexpr std::string_view kWrittenTrashLog = R"([
  {
    "id": "ollama-llama3-1700000000123456789",
    "modelName": "llama3:8b",
    "originalPaths": [
      "/h/a b",
      "/h/ü"
    ],
    "trashedPaths": [
      "/h/.local/share/Trash/info/a b.trashinfo",
      "/h/.local/share/Trash/info/ü.trashinfo"
    ],
    "trashedAt": 1700000000,
    "sizeBytes": 18446744073709551615,
    "source": "Ollama",
    "trashedItems": [
      {
        "device": 2049,
        "inode": 131073
      },
      {
        "device": 18446744073709551615,
        "inode": 7
      }
    ]
  },
  {
    "id": "custom-x-1",
    "modelName": "x",
    "originalPaths": [
      "/h/x"
    ],
    "trashedPaths": [
      "/h/.local/share/Trash/info/x.trashinfo"
    ],
    "trashedAt": 1,
    "sizeBytes": 0,
    "source": "Custom",
    "trashedItems": [],
    "pending": true
  }
])";

// trashedItems pairs a device and an inode per stored file, and pending appears only on the entry
// where it is true.
TEST(TrashLogFile, ALogWrittenByThisVersionLoadsUnchanged) {
  Sandbox sb;
  sb.file(std::string(".corvane/") + kTrashLogName, std::string(kWrittenTrashLog));
  auto read = TrashLog::read();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  const TrashEntry& first = (*read)[0];
  EXPECT_EQ(first.original_paths, (std::vector<std::string>{"/h/a b", "/h/ü"}));
  EXPECT_EQ(first.trashed_at, 1700000000);
  EXPECT_EQ(first.size_bytes, 18446744073709551615ULL);
  EXPECT_EQ(first.trashed_items,
            (std::vector<FileIdentity>{{2049, 131073}, {18446744073709551615ULL, 7}}));
  EXPECT_FALSE(first.pending);
  EXPECT_TRUE((*read)[1].trashed_items.empty());
  EXPECT_TRUE((*read)[1].pending);
  EXPECT_EQ(trash_log_text(*read), kWrittenTrashLog);
}

// Links in parent folders are resolved, but a last component that is itself a link stays as named;
// via/last gives real/last, not real/target. A missing parent, a relative name and the root come
// back unchanged.
TEST(TrashPaths, NormalizingResolvesTheParentButNeverTheLastComponent) {
  Sandbox s;
  s.dir("real");
  s.link("via", s.path("real"));
  s.link("real/last", s.path("real/target"));
  EXPECT_EQ(normalize_path(s.path("via/model.gguf")), s.path("real/model.gguf"));
  EXPECT_EQ(normalize_path(s.path("via/last")), s.path("real/last"));
  EXPECT_EQ(normalize_path(s.path("gone/x")), s.path("gone/x"));
  EXPECT_EQ(normalize_path("model.gguf"), "model.gguf");
  EXPECT_EQ(normalize_path("/"), "/");
}

// A trash killed between any two of its steps (each log save, each info
// file written, each item moved) leaves, once the log is next opened, every
// path either in its place or in the trash under a listed entry, and every
// info file with its item.
TEST(TrashCutShort, KilledAtEachStepLosesNoItemAndLeavesNoLoneInfoFile) {
  // The loop stops at the first step number the trash outlives, so every earlier step has been
  // tried as a kill point.
  bool finished = false;
  for (int kill_at = 1; !finished && kill_at < 100; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    Sandbox s;
    const std::vector<fs::path> originals = {
        s.file("models/a.gguf", "a"), s.file("models/b.gguf", "b"), s.file("models/c/w.bin", "c"),
        s.file("models/d.gguf", "d"), s.file("data/e.bin", "e")};
    const fs::path link = s.link("models/e.gguf", s.path("data/e.bin"));
    std::vector<TrashRequest> requests = {
        {"m1", "one", 1, "Custom", {originals[0].native(), originals[1].native()}},
        {"m2", "two", 1, "Custom", {s.path("models/c").native()}},
        {"m3", "three", 1, "Custom", {originals[3].native(), link.native()}}};
    // The third request also takes the link's target, data/e.bin, which must come back along with
    // the link.
    requests[2].with_link_targets = true;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The hook captures nothing, so its counter and limit live in statics. They are set in the
      // child after fork, which leaves the parent's copies untouched.
      static int steps = 0;
      static int stop_at = 0;
      stop_at = kill_at;
      trash::step_hook = [] {
        if (++steps == stop_at) ::kill(::getpid(), SIGKILL);
      };
      auto results = trash_models(requests);
      ::_exit(std::ranges::all_of(results, [](const auto& r) { return r.success; }) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit means kill_at was past the last step, so the trash ran to completion.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // Opening the log settles what the killed trash left.
    auto listed = trash_entries_in_trash();
    ASSERT_TRUE(listed) << listed.error().message;
    // A missing log is read as an empty one.
    auto raw = parse_trash_log(fs::exists(s.path(".corvane/trash_log.json"))
                                   ? read_all(s.path(".corvane/trash_log.json"))
                                   : "[]");
    ASSERT_TRUE(raw);
    std::set<std::string> logged_items;
    for (const auto& entry : *raw) {
      EXPECT_FALSE(entry.pending) << entry.id;
      for (const auto& id : entry.trashed_paths) logged_items.insert(id);
    }
    // Every info file has its item and a log entry; every item has its info file.
    const fs::path trash = s.path(".local/share/Trash");
    std::set<std::string> info_names, stored_names;
    if (fs::exists(trash / "info"))
      for (const auto& e : fs::directory_iterator(trash / "info")) {
        // The stem drops .trashinfo, which leaves the stored file's name for comparison with
        // files.
        info_names.insert(e.path().stem().native());
        EXPECT_TRUE(logged_items.contains(e.path().native())) << e.path();
      }
    if (fs::exists(trash / "files"))
      for (const auto& e : fs::directory_iterator(trash / "files"))
        stored_names.insert(e.path().filename().native());
    EXPECT_EQ(info_names, stored_names);
    // Nothing is lost: each file is in its place or restorable.
    std::vector<std::string> ids;
    for (const auto& entry : *listed) ids.push_back(entry.id);
    // Restores every listed entry. Afterwards each original, and the link as a link, must be back
    // and the info folder empty.
    const BulkOutcome back = restore_trash_entries(ids);
    EXPECT_TRUE(back.failed.empty()) << back.failed.front().error;
    EXPECT_EQ(read_all(originals[0]), "a");
    EXPECT_EQ(read_all(originals[1]), "b");
    EXPECT_EQ(read_all(originals[2]), "c");
    EXPECT_EQ(read_all(originals[3]), "d");
    EXPECT_EQ(read_all(originals[4]), "e");
    EXPECT_TRUE(test::is_link(link));
    EXPECT_TRUE(!fs::exists(trash / "info") || fs::is_empty(trash / "info"));
  }
  EXPECT_TRUE(finished);
}

// A trash of thousands of entries is listed a batch at a time, its recorded
// items looked up on other threads: the order, the places and what leaves
// the log must be those of the log itself, whichever batch an entry is in.
TEST(TrashListing, ThousandsOfEntriesListInLogOrderAndGoneOnesLeaveTheLog) {
  Sandbox s;
  // Canonical paths so that places built here compare equal to those the listing reports.
  const fs::path trash = fs::canonical(s.dir(".local/share/Trash"));
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  const fs::path folder = fs::canonical(s.dir("models"));
  constexpr int kCount = 5'000;  // more than one batch
  const std::int64_t when = 1'765'000'000;
  std::vector<TrashEntry> entries;
  std::vector<std::string> expected_ids;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "m" + n + ".gguf";
    const fs::path original = folder / name;
    const fs::path info = trash / "info" / (name + ".trashinfo");
    std::ofstream(trash / "files" / name) << n;
    // Times cycle over three values, so several entries share a time.
    std::ofstream(info) << trash::info_file_text(original, when + i % 3);
    struct stat st {};
    // The stored file's device and inode become the entry's recorded identity.
    ASSERT_EQ(::lstat((trash / "files" / name).c_str(), &st), 0);
    TrashEntry entry{"custom-" + n,
                     "model " + n,
                     {original.native()},
                     {info.native()},
                     when + i % 3,
                     1,
                     "Custom",
                     {}};
    // Entries 5, 1005, 2005 and so on have an empty trashed path and no identity.
    if (i % 1000 == 5) {
      // Written before items were named: found by its place and time.
      entry.trashed_paths = {""};
    } else {
      entry.trashed_items = {
          {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
    }
    // Entries 3, 10, 17 and so on lose both their stored file and their info file.
    if (i % 7 == 3) {
      // Emptied by another tool, in every batch.
      fs::remove(trash / "files" / name);
      fs::remove(info);
    } else if (i % 13 == 8 && i % 1000 != 5) {
      // Emptied, and the name taken again by another program's item.
      const fs::path stored = trash / "files" / name;
      // The replacement file has a new inode, so it no longer matches the recorded identity.
      std::ofstream(trash / "files" / "new") << "other";
      fs::rename(trash / "files" / "new", stored);
    } else if (i % 17 == 11 && i % 1000 != 5) {
      // Its info file gone, its stored file left behind: no longer an item
      // of the trash, though the listing no longer opens each info file.
      fs::remove(info);
    } else {
      // Only untouched entries are expected, in log order.
      expected_ids.push_back(entry.id);
    }
    entries.push_back(std::move(entry));
  }
  s.file(".corvane/trash_log.json", trash_log_text(entries));

  std::vector<std::string> ids;
  // The callback gets each entry still in the trash and its places: here one place per entry,
  // equal to its original path.
  auto listed = each_entry_in_trash([&](TrashEntry& entry, std::vector<std::string>& places) {
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0], entry.original_paths[0]);
    ids.push_back(entry.id);
  });
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(ids, expected_ids);
  // Listing also rewrites the log, dropping the entries no longer in the trash and keeping the
  // rest in order.
  auto kept = TrashLog::read();
  ASSERT_TRUE(kept);
  std::vector<std::string> kept_ids;
  for (const auto& entry : *kept) kept_ids.push_back(entry.id);
  EXPECT_EQ(kept_ids, expected_ids);
}

}  // namespace
}  // namespace corvane
