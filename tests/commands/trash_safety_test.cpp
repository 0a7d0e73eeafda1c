// The trash commands against other processes, other trash tools and paths
// they must never act on.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "reclaim/trash_log.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs one registered command in-process with a fresh headless desktop and session on every call,
// so no scan result carries from one call to the next. Tests that need a scan to stay in effect
// build one session and reuse it.
Answer run(std::string_view name, const json& args = json::object()) {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  return execute(*find_command(name), args, session.context());
}

// Builds the object move_to_trash receives from the page. The id doubles as the name, the source
// is "Custom" and sizeBytes is a token 1, because the tests only vary the id and the paths.
json trash_args(const std::string& id, const std::vector<std::string>& paths) {
  return {{"modelId", id},
          {"modelName", id},
          {"source", "Custom"},
          {"sizeBytes", 1u},
          {"allPaths", paths}};
}

// Straight through the trash engine, as the commands call it.
json trash(const std::string& id, const std::vector<std::string>& paths) {
  // Calls trash_model directly, skipping command dispatch and any check against a scan record. The
  // result is round-tripped through its compact JSON text so tests read the same fields a command
  // answer carries.
  return json::parse(dump_compact(to_json(trash_model({id, id, 1, "Custom", paths}))));
}

// A custom-folder model of its own: its id is "custom-{name}-{size}".
std::pair<std::string, std::string> custom_model(const Sandbox& s, const std::string& name,
                                                 std::uint64_t size) {
  // The file is sparse, so megabyte sizes cost no disk. For example, name "m3" with size 1000003
  // gives models/m3.gguf and the id "custom-m3-1000003".
  return {s.sparse("models/" + name + ".gguf", size).native(),
          "custom-" + name + "-" + std::to_string(size)};
}

// A missing log counts as no entries. A log that fails to parse is reported as a test failure and
// also yields an empty list, so later size checks still run.
std::vector<TrashEntry> logged(const Sandbox& s) {
  const auto path = s.path(".corvane/trash_log.json");
  if (!fs::exists(path)) return {};
  auto entries = parse_trash_log(read_all(path));
  EXPECT_TRUE(entries);
  return entries ? *entries : std::vector<TrashEntry>{};
}

json listed() {
  auto answer = run("scan_trash");
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

// What another freedesktop trash tool does: its own info file and stored file.
void other_tool_trashes(const Sandbox& s, const fs::path& file, const std::string& stored_name,
                        const std::string& date) {
  // Moves the file into Trash/files under stored_name and writes a matching .trashinfo file. Our
  // trash log is never touched, so the item is one we have no record of.
  const fs::path trash = s.path(".local/share/Trash");
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  fs::rename(file, trash / "files" / stored_name);
  // Sandbox::file takes paths relative to the home, hence lexically_relative. The info file
  // records the original absolute path.
  s.file((trash / "info" / (stored_name + ".trashinfo")).lexically_relative(s.home()).native(),
         "[Trash Info]\nPath=" + file.native() + "\nDeletionDate=" + date + "\n");
}

// What another tool's restore does: the stored file back, the info file gone.
void other_tool_restores(const Sandbox& s, const fs::path& file, const std::string& stored_name) {
  const fs::path trash = s.path(".local/share/Trash");
  // Our log entry, if any, is left behind pointing at a name that no longer holds its item.
  fs::rename(trash / "files" / stored_name, file);
  fs::remove(trash / "info" / (stored_name + ".trashinfo"));
}

// Runs five rounds of 16 separate processes, each trashing a distinct model. All 80 entries must
// be in the log afterwards, so concurrent writers of the log must never drop each other's entries.
TEST(TrashAcrossProcesses, SixteenCommandsAtOnceKeepEveryEntry) {
  Sandbox s;
  s.custom_folder("models");
  constexpr int kProcesses = 16, kRounds = 5;
  std::vector<std::pair<std::string, std::string>> models;
  // Adding n to the size makes every id unique while each file stays at least 1 MB.
  for (int n = 0; n < kProcesses * kRounds; ++n)
    models.push_back(custom_model(s, "m" + std::to_string(n), 1'000'000 + n));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const auto& [file, id] = models[static_cast<std::size_t>(round * kProcesses + i)];
      // The arguments are serialized before fork, so the child only has to exec.
      const std::string args = trash_args(id, {file}).dump();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child silences stdout and execs the command binary. If exec fails, _exit(127) leaves
        // without running the test framework's teardown in the child, and the parent sees a
        // nonzero status.
        std::freopen("/dev/null", "w", stdout);
        ::execl(CORVANE_CMD_PATH, CORVANE_CMD_PATH, "move_to_trash", args.c_str(), nullptr);
        ::_exit(127);
      }
      children.push_back(pid);
    }
    // Every child of a round is reaped before the next round starts, so at most 16 commands run at
    // once.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  EXPECT_EQ(logged(s).size(), static_cast<std::size_t>(kProcesses * kRounds));
}

// Each round restores one entry in this process while a separate process trashes another model.
// The log must lose the restored entry and gain the new one.
TEST(TrashAcrossProcesses, RestoreWhileAnotherProcessTrashesLosesNothing) {
  Sandbox s;
  s.custom_folder("models");
  for (int round = 0; round < 10; ++round) {
    const auto a = s.file("a" + std::to_string(round) + ".gguf", "a");
    const auto [b, b_id] = custom_model(s, "b" + std::to_string(round), 1'000'000 + round);
    trash("a" + std::to_string(round), {a});
    // Takes the last logged entry as a's, the one trash() just added.
    const std::string restored = logged(s).back().id;
    std::thread other([&] {
      auto out = test::run_cmd("move_to_trash", trash_args(b_id, {b}).dump());
      EXPECT_EQ(out.exit_code, 0) << out.out;
    });
    auto answer = run("restore_from_trash", {{"entryId", restored}});
    other.join();
    EXPECT_TRUE(answer.ok) << answer.json;
    for (const auto& e : logged(s)) EXPECT_NE(e.id, restored);
    // After round r the log holds r+1 entries: the b model of each round so far, each a having
    // been restored. In round 0, a0 is restored and b0 is logged, leaving 1 entry.
    EXPECT_EQ(logged(s).size(), static_cast<std::size_t>(round + 1));
  }
}

// Our entry for v1; v1 leaves the trash through another tool; v2, trashed
// later from the same place by another tool, takes the same info-file name.
class StaleEntry : public ::testing::TestWithParam<bool> {};

// The parameter picks how v1 left the trash. Either way the info-file name now belongs to v2, and
// our stale entry must neither list, delete nor restore it.
TEST_P(StaleEntry, NeverReachesTheNewerItem) {
  const bool emptied = GetParam();  // else restored by the other tool
  Sandbox s;
  const auto file = s.file("models/c.bin", "v1");
  trash("c", {file});
  const std::string id = logged(s).at(0).id;
  const fs::path stored = s.path(".local/share/Trash/files/c.bin");
  if (emptied) {
    // Emptied: the stored file and its info file go, as emptying the trash elsewhere would do.
    fs::remove(stored);
    fs::remove(s.path(".local/share/Trash/info/c.bin.trashinfo"));
  } else {
    other_tool_restores(s, file, "c.bin");
    // Restored elsewhere and then deleted, which leaves the original place free for v2.
    fs::remove(file);
  }
  s.file("models/c.bin", "v2");
  other_tool_trashes(s, file, "c.bin", "2031-01-02T03:04:05");

  // A stored item exists under the old entry's name, yet nothing is listed.
  EXPECT_EQ(listed(), json::array());
  for (const char* command : {"delete_permanently", "restore_from_trash"}) {
    auto answer = run(command, {{"entryId", id}});
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.json, R"("Trash entry not found")") << command;
    // After each refused command, v2 stays in the trash unchanged and nothing appears at the
    // original path.
    EXPECT_EQ(read_all(stored), "v2") << command;
    EXPECT_FALSE(fs::exists(file)) << command;
  }
  // By the end, the stale entry is gone from the log.
  EXPECT_TRUE(logged(s).empty());
}

INSTANTIATE_TEST_SUITE_P(EmptiedOrRestoredElsewhere, StaleEntry, ::testing::Bool());

// A different file takes the stored name within the same second, so the name and the date text
// both match. Only the identity recorded in the entry can tell the two files apart.
TEST(StaleEntry, SameNameReusedWithinTheSecondIsToldApartByItsIdentity) {
  Sandbox s;
  const auto file = s.file("c.bin", "v1");
  trash("c", {file});
  const auto entry = logged(s).at(0);
  const fs::path stored = s.path(".local/share/Trash/files/c.bin");
  // Same name and same date text, another file (made first, so that it
  // cannot take the freed inode number).
  const auto v2 = s.file("v2", "v2");
  fs::rename(v2, stored);
  auto answer = run("delete_permanently", {{"entryId", entry.id}});
  // The delete is refused, and the other file is still there with its own content.
  EXPECT_EQ(answer.json, R"("Trash entry not found")");
  EXPECT_EQ(read_all(stored), "v2");
}

// An entry with no identifier recorded must not claim an item another tool trashed later under the
// same name and path. That item is not listed, not restored and not moved back to its original
// place.
TEST(StaleEntry, EntryWithoutIdentifierNeverTakesALaterItemFromItsPlace) {
  Sandbox s;
  const auto file = s.file("c.bin", "later");
  other_tool_trashes(s, file, "c.bin", "2031-01-02T03:04:05");
  TrashEntry old{"old", "c", {file}, {""}, 1'600'000'000, 1, "Custom", {}};
  s.file(".corvane/trash_log.json", trash_log_text({old}));
  EXPECT_EQ(listed(), json::array());
  EXPECT_EQ(run("restore_from_trash", {{"entryId", "old"}}).json, R"("Trash entry not found")");
  EXPECT_FALSE(fs::exists(file));
}

// Each path must be refused with its own reason as the error suffix. Nothing may be moved, and
// nothing may be logged.
TEST(TrashRefuses, PathsWithNulOurDataAndTheTrashItself) {
  Sandbox s;
  const auto notes = s.file("docs/notes.txt", "notes");
  s.file(".corvane/custom_paths.json", "[]");
  s.file(".local/share/Trash/info/x.trashinfo",
         "[Trash Info]\nPath=/x\nDeletionDate=2020-01-01T00:00:00\n");
  s.file("mnt/.Trash-1000/files/y", "y");
  // The part before the NUL names notes.txt, so this path must be refused as invalid rather than
  // act on notes. The check at the end confirms notes is untouched.
  const std::string nul_path = notes.native() + std::string(1, '\0') + ".gguf";
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {nul_path, "Invalid path"},
      {s.path(".corvane").native(), "Corvane's own data folder cannot be trashed"},
      {s.path(".corvane/custom_paths.json").native(),
       "Corvane's own data folder cannot be trashed"},
      {s.path(".local/share/Trash/info").native(), "the trash itself cannot be trashed"},
      {s.path(".local/share").native(), "the trash itself cannot be trashed"},
      {s.path("mnt/.Trash-1000/files/y").native(), "the trash itself cannot be trashed"},
  };
  // The cases refuse our data folder and any file inside it, along with a trash folder, a folder
  // that contains the trash, and a file stored in a .Trash- folder on another mount.
  for (const auto& c : cases) {
    auto result = trash("m", {c.path});
    EXPECT_EQ(result["success"], false) << c.path;
    EXPECT_EQ(result["deletedPaths"], json::array()) << c.path;
    // Only the part after ": " is compared, since the error begins with other text.
    EXPECT_TRUE(result["error"].get<std::string>().ends_with(": " + c.why)) << result;
  }
  EXPECT_EQ(read_all(notes), "notes");
  EXPECT_TRUE(fs::exists(s.path(".corvane/custom_paths.json")));
  EXPECT_TRUE(fs::exists(s.path(".local/share/Trash/info/x.trashinfo")));
  EXPECT_TRUE(logged(s).empty());
}

// The first lock is held with no timeout given. A second attempt that may wait 50 ms must fail
// with kBusy and a message that names the log, rather than block.
TEST(TrashLogLock, AHeldLockMakesAChangeWaitThenFailClearly) {
  Sandbox s;
  auto held = FileLock::acquire(s.path(".corvane/trash_log.json.lock"));
  ASSERT_TRUE(held);
  auto again =
      FileLock::acquire(s.path(".corvane/trash_log.json.lock"), std::chrono::milliseconds(50));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kBusy);
  EXPECT_EQ(again.error().message,
            "Another Corvane window or command is changing trash_log.json; try again in a "
            "moment.");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Custom-folder models: files of at least 1 MB with a model extension.
std::vector<std::string> custom_models(const Sandbox& s, int count) {
  // Sizes of 2'000'000+i keep every model distinct and above the size threshold. The folder is
  // then registered through the add_custom_path command.
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i)
    files.push_back(s.sparse("models/m" + std::to_string(i) + ".gguf", 2'000'000 + i));
  EXPECT_TRUE(run("add_custom_path", {{"path", s.path("models").native()}}).ok);
  return files;
}

// Scans without loose files and returns the model ids in the order the scan lists them.
std::vector<std::string> scanned_ids() {
  auto answer = run("scan_all", {{"includeLoose", false}});
  EXPECT_TRUE(answer.ok) << answer.json;
  std::vector<std::string> ids;
  const json scan = json::parse(answer.json);
  for (const auto& m : scan["models"]) ids.push_back(m["id"]);
  return ids;
}

// Trashes five models in one command, then restores two of them together with an unknown id. The
// unknown id lands in "failed" while the command as a whole still answers ok. The remaining three
// are then deleted.
TEST(BulkTrash, ManyModelsInOneCommandThenRestoreAndDeleteMany) {
  Sandbox s;
  const auto files = custom_models(s, 5);
  const auto ids = scanned_ids();
  ASSERT_EQ(ids.size(), 5u);
  auto answer = run("move_models_to_trash", {{"modelIds", ids}, {"includeLoose", false}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["deletedPaths"].size(), 5u);
  EXPECT_EQ(result["error"], nullptr);
  ASSERT_EQ(result["entryIds"].size(), 5u);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(logged(s).size(), 5u);

  const std::vector<std::string> entries = result["entryIds"];
  // After the restore, 5 entries minus the 2 restored leaves 3 in the log.
  auto restored =
      run("restore_many_from_trash", {{"entryIds", {entries[0], entries[1], "no-such-entry"}}});
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(
      json::parse(restored.json),
      json::parse(R"({"done":[")" + entries[0] + R"(",")" + entries[1] +
                  R"("],"failed":[{"entryId":"no-such-entry","error":"Trash entry not found"}]})"));
  EXPECT_EQ(logged(s).size(), 3u);

  // Permanent deletion also removes the stored files, which is why Trash/files ends up empty.
  auto deleted =
      run("delete_many_permanently", {{"entryIds", {entries[2], entries[3], entries[4]}}});
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(json::parse(deleted.json)["done"].size(), 3u);
  EXPECT_TRUE(logged(s).empty());
  EXPECT_TRUE(fs::is_empty(s.path(".local/share/Trash/files")));
  // The two restored models are back in their folder.
  const auto back =
      std::ranges::count_if(files, [](const std::string& f) { return fs::exists(f); });
  EXPECT_EQ(back, 2);
}

// One unknown id rejects the whole batch, so neither known model is moved.
TEST(BulkTrash, UnknownModelIdChangesNothing) {
  Sandbox s;
  const auto files = custom_models(s, 2);
  auto ids = scanned_ids();
  ids.push_back("custom-missing-1");
  auto answer = run("move_models_to_trash", {{"modelIds", ids}, {"includeLoose", false}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Model was not found in the latest scan: custom-missing-1")");
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The page names a model; the paths it sends are checked against that
// model's record and never acted on otherwise.
TEST(TrashAuthority, PagePathsMustBeTheScannedModelsOwn) {
  Sandbox s;
  s.custom_folder("models");
  const auto [file, id] = custom_model(s, "one", 1'200'000);
  const auto notes = s.file("docs/notes.txt", "notes");
  // One session is shared so the scan record stays in effect between calls. Using run() would
  // start each call with no scan.
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  auto call = [&](const json& args) {
    return execute(*find_command("move_to_trash"), args, session.context());
  };
  ASSERT_TRUE(execute(*find_command("scan_all"), {{"includeLoose", false}}, session.context()).ok);

  // The cases are: a path that belongs to no scanned model, a path with an embedded NUL (whose
  // answer text is not checked), and an id the scan never produced. Each must be refused, and both
  // files must be left in place.
  struct Case {
    std::string id;
    std::vector<std::string> paths;
    std::string answer;
  } cases[] = {
      {id,
       {file, notes},
       "\"Refused to trash " + notes.native() +
           ": it is not a path of one.gguf in the latest scan\""},
      {id, {file + std::string(1, '\0') + ".gguf"}, ""},
      {"custom-nothing-1", {file}, R"("Model was not found in the latest scan: custom-nothing-1")"},
  };
  for (const auto& c : cases) {
    auto answer = call(trash_args(c.id, c.paths));
    EXPECT_FALSE(answer.ok) << answer.json;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.json, c.answer);
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(read_all(notes), "notes");
  }

  // The record's path now names another file: nothing is trashed.
  const auto other = s.sparse("elsewhere.gguf", 1'200'000);
  // Replaces the file at the same path with a different file of the same size. The scan record's
  // identity no longer matches, so the trash asks for a new scan instead of acting.
  fs::rename(other, file);
  auto changed = json::parse(call(trash_args(id, {file})).json);
  EXPECT_EQ(changed["success"], false);
  EXPECT_EQ(changed["error"],
            "Could not trash " + file + ": it is no longer what the scan found; scan again");
  EXPECT_TRUE(fs::exists(file));

  // Scanned again, the same row trashes its file.
  ASSERT_TRUE(execute(*find_command("scan_all"), {{"includeLoose", false}}, session.context()).ok);
  EXPECT_EQ(json::parse(call(trash_args(id, {file})).json)["success"], true);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The parent folder of the trashed item is replaced by a link. Restoring must refuse rather than
// follow the link, and the stored item and its log entry must stay as they were.
TEST(RestoreRefuses, AFolderOnTheWayThatIsNowALink) {
  Sandbox s;
  const auto file = s.file("models/m.gguf", "m");
  trash("m", {file});
  const std::string id = logged(s).at(0).id;
  // The folder is replaced by a link to somewhere else.
  fs::rename(s.path("models"), s.path("models-old"));
  s.dir("elsewhere");
  s.link("models", s.path("elsewhere"));
  auto answer = run("restore_from_trash", {{"entryId", id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"Cannot restore " + file.native() + ": " + s.path("models").native() +
                             " is now a link, so the item would land somewhere else\"");
  EXPECT_TRUE(fs::is_empty(s.path("elsewhere")));
  EXPECT_EQ(read_all(s.path(".local/share/Trash/files/m.gguf")), "m");
  EXPECT_EQ(logged(s).size(), 1u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Two files whose names read the same once invalid UTF-8 is replaced: each
// row acts on its own file.
TEST(TrashAuthority, NamesThatReadTheSameAsTextStayApart) {
  Sandbox s;
  s.custom_folder("models");
  // The second name is how the first reads once its invalid byte is replaced, so both names show
  // the same text.
  const fs::path invalid = s.sparse("models/model\xff.gguf", 1'000'001);
  const fs::path replaced = s.sparse("models/model\xef\xbf\xbd.gguf", 1'000'002);
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  auto scan_answer =
      execute(*find_command("scan_all"), {{"includeLoose", false}}, session.context());
  ASSERT_TRUE(scan_answer.ok);
  const json scan = json::parse(scan_answer.json);
  const json* row = nullptr;
  // The row is picked by size, since the two names cannot be told apart as text.
  for (const auto& m : scan["models"])
    if (m["sizeBytes"] == 1'000'001) row = &m;
  ASSERT_NE(row, nullptr);
  // The row's path shows the replaced text, so the trash has to find the raw file name through the
  // model's record and not through the text.
  EXPECT_EQ((*row)["primaryPath"], s.path("models").native() + "/model\xef\xbf\xbd.gguf");
  auto answer = execute(*find_command("move_to_trash"),
                        trash_args((*row)["id"], (*row)["allPaths"]), session.context());
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["success"], true) << answer.json;
  // Only the file with the raw invalid byte is trashed; its look-alike is still there.
  EXPECT_FALSE(fs::exists(invalid));
  EXPECT_TRUE(fs::exists(replaced));
}

}  // namespace
}  // namespace corvane
