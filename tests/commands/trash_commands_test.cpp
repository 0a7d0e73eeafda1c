/*
 * Tests the trash commands end to end: moving a model's paths into the home trash, recording each
 * move in a JSON log under .corvane, listing what is still trashed, restoring, deleting for good,
 * and recovering from a log that cannot be read. Commands run through a fresh HeadlessDesktop and
 * CommandSession on each call, or straight through trash_model, so the only state shared between
 * steps is what lies on disk. Each test builds a Sandbox first and reads the log back with
 * parse_trash_log to check what was recorded. An entry must be logged by a move before restore or
 * purge can find it by id.
 */
#include "reclaim/trash_log.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The log lives inside the sandbox, so each test starts without one and can check whether a
// command created it.
fs::path log_file(const Sandbox& s) {
  return s.path(".corvane/trash_log.json");
}
// Stored items go under files/ and their .trashinfo records under info/; tests check both folders
// directly.
fs::path home_trash(const Sandbox& s) {
  return s.path(".local/share/Trash");
}

// A new desktop and session per call means nothing carries over between commands except the log
// and the trash on disk.
Answer run(std::string_view name, const json& args = json::object()) {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  return execute(*find_command(name), args, session.context());
}

// The argument object move_to_trash takes from the page; sizeBytes is fixed at 42, and modelName
// is the id plus " name".
json trash_args(const std::string& id, const std::vector<std::string>& paths) {
  return {{"modelId", id},
          {"modelName", id + " name"},
          {"source", "Custom"},
          {"sizeBytes", 42u},
          {"allPaths", paths}};
}

// Trashes paths as one model, straight through the trash engine (the
// command takes a scanned model's paths only).
json move(const std::string& id, const std::vector<std::string>& paths) {
  // The TrashResult is serialized with dump_compact and parsed again, so tests compare it with
  // plain json values, with keys and null error as the command would print them.
  return json::parse(dump_compact(to_json(trash_model({id, id + " name", 42, "Custom", paths}))));
}

// A log that fails to parse fails the test without stopping it, prints the raw text, and yields an
// empty list so later checks still run.
std::vector<TrashEntry> logged(const Sandbox& s) {
  auto entries = parse_trash_log(read_all(log_file(s)));
  EXPECT_TRUE(entries) << read_all(log_file(s));
  return entries ? *entries : std::vector<TrashEntry>{};
}

// Replaces the whole log with hand-built entries, used to plant duplicate ids, blank paths or
// oversized names.
void write_log(const Sandbox& s, const std::vector<TrashEntry>& entries) {
  s.file(".corvane/trash_log.json", trash_log_text(entries));
}

// Expects scan_trash to succeed and returns its parsed list of entries.
json scan() {
  auto answer = run("scan_trash");
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

Answer restore(const std::string& id) {
  return run("restore_from_trash", {{"entryId", id}});
}
Answer purge(const std::string& id) {
  return run("delete_permanently", {{"entryId", id}});
}

// With no paths the error names the model by its name ("m name"), and neither the log nor the
// .corvane folder is created.
TEST(MoveToTrash, EmptyPathListCreatesNoLog) {
  Sandbox s;
  EXPECT_EQ(
      move("m", {}),
      json::parse(
          R"({"success":false,"deletedPaths":[],"error":"There is nothing to trash for m name"})"));
  EXPECT_FALSE(fs::exists(log_file(s)));
  EXPECT_FALSE(fs::exists(s.path(".corvane")));
}

// When every path is missing, the failure carries the path and the system's error text, and no log
// is written.
TEST(MoveToTrash, OnlyMissingPathsSayWhichAndWhy) {
  Sandbox s;
  const std::string gone = s.path("gone.gguf");
  EXPECT_EQ(move("m", {gone}),
            (json{{"success", false},
                  {"deletedPaths", json::array()},
                  {"error", "Could not trash " + gone + ": No such file or directory"}}));
  EXPECT_FALSE(fs::exists(log_file(s)));
}

// A missing path among existing ones does not fail the move: only the existing file reaches
// deletedPaths and the entry's original_paths.
TEST(MoveToTrash, MissingPathIsSkippedSilently) {
  Sandbox s;
  const auto there = s.file("there.gguf", "x");
  const std::string gone = s.path("gone.gguf");
  auto result = move("m", {gone, there});
  EXPECT_EQ(result, (json{{"success", true}, {"deletedPaths", {there}}, {"error", nullptr}}));
  auto entries = logged(s);
  ASSERT_EQ(entries.size(), 1u);
  // The entry id is the model id followed by "-" and more text.
  EXPECT_TRUE(entries[0].id.starts_with("m-"));
  EXPECT_EQ(entries[0].model_name, "m name");
  EXPECT_EQ(entries[0].original_paths, std::vector<std::string>{there});
  // trashed_paths records the .trashinfo file, not the stored item under files/.
  EXPECT_EQ(entries[0].trashed_paths,
            std::vector<std::string>{home_trash(s) / "info/there.gguf.trashinfo"});
  EXPECT_EQ(entries[0].size_bytes, 42u);
  EXPECT_EQ(entries[0].source, "Custom");
  // trashed_at is in seconds and must lie within 5 of the current time.
  EXPECT_LE(std::abs(entries[0].trashed_at - std::time(nullptr)), 5);
}

// A failure after one path moved still reports success false, but the moved path is listed and
// logged alone.
TEST(MoveToTrash, SecondPathFailingIsReportedAndTheFirstIsLogged) {
  Sandbox s;
  const auto first = s.file("first.gguf", "1");
  // A folder that holds the trash itself cannot be moved into it.
  const std::string holder = s.dir(".local/share");
  auto result = move("m", {first, holder});
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["deletedPaths"], json::array({first}));
  const std::string error = result["error"];
  EXPECT_TRUE(error.starts_with("Could not trash " + holder + ": ")) << error;
  // The failed folder stays where it was and has no info file in the trash.
  EXPECT_TRUE(fs::exists(holder));
  EXPECT_FALSE(fs::exists(home_trash(s) / "info/share.trashinfo"));
  auto entries = logged(s);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].original_paths, std::vector<std::string>{first});
}

// Nothing moves before the log names it: a log that cannot be written
// leaves every path in its place.
TEST(MoveToTrash, UnwritableLogIsReportedAndNothingMoves) {
  Sandbox s;
  // A plain file where the .corvane folder belongs makes the log impossible to write, which must
  // stop the move before anything leaves its place.
  s.file(".corvane", "a file where the data folder should be");
  const auto file = s.file("m.gguf");
  auto result = move("m", {file});
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["deletedPaths"], json::array());
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(home_trash(s) / "files/m.gguf"));
  EXPECT_FALSE(fs::exists(home_trash(s) / "info/m.gguf.trashinfo"));
}

// Two moves of the same path get different trashed paths, so each entry finds its own stored item.
TEST(MoveToTrash, SamePathTwiceEachEntryFindsItsOwnItem) {
  Sandbox s;
  const auto file = s.file("m.gguf", "one");
  move("first", {file});
  s.file("m.gguf", "two");
  move("second", {file});
  auto entries = logged(s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].trashed_paths, entries[1].trashed_paths);

  // The older entry gets its own file back, not the newer one from the same place.
  EXPECT_TRUE(restore(entries[0].id).ok);
  EXPECT_EQ(read_all(file), "one");
  // The first restored file must leave, or the second restore would collide with it.
  fs::remove(file);
  EXPECT_TRUE(restore(entries[1].id).ok);
  EXPECT_EQ(read_all(file), "two");
  // Both restores drop their entries, leaving the log empty.
  EXPECT_TRUE(logged(s).empty());
}

// An entry with an empty trashed path is restored by matching its original path and time; the
// newest item at that place wins.
TEST(MoveToTrash, EntryWithoutIdentifierRestoresTheNewestItemFromItsPlaceAndTime) {
  Sandbox s;
  const auto file = s.file("m.gguf", "older");
  move("a", {file});
  s.file("m.gguf", "newer");
  move("b", {file});
  // Make the first one clearly older than the second.
  auto entries = logged(s);
  const std::string older_info = entries[0].trashed_paths[0];
  std::string info = read_all(older_info);
  // The 13 characters skipped are the key "DeletionDate="; the next four, the year of the date
  // value, become 2001.
  info.replace(info.find("DeletionDate=") + 13, 4, "2001");
  // Writes the edited info file back through the sandbox, which takes a path relative to home.
  s.file(fs::path(older_info).lexically_relative(s.home()).native(), info);

  // The blank entry points at the same file, has an empty trashed path and carries the second
  // move's time.
  TrashEntry blank{"blank", "m", {file}, {""}, entries[1].trashed_at, 0, "Custom", {}};
  entries.push_back(blank);
  write_log(s, entries);
  auto answer = restore("blank");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(read_all(file), "newer");
  // The blank entry leaves the log once restored; the two real entries stay.
  EXPECT_EQ(logged(s).size(), 2u);
}

// Sixteen threads trash one file each at once; every answer must succeed and the log must hold all
// sixteen, so no write lost another's entry.
TEST(MoveToTrash, ConcurrentCallsAllEndUpInTheLog) {
  Sandbox s;
  constexpr int kCount = 16;
  std::vector<std::string> files;
  for (int i = 0; i < kCount; ++i) files.push_back(s.file("m" + std::to_string(i) + ".gguf"));
  std::vector<std::thread> threads;
  std::vector<std::string> answers(kCount);
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] { answers[i] = move("m" + std::to_string(i), {files[i]}).dump(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(json::parse(a)["success"], true) << a;
  auto entries = logged(s);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> paths;
  for (const auto& e : entries) paths.insert(e.original_paths.at(0));
  EXPECT_EQ(paths, std::set<std::string>(files.begin(), files.end()));
}

// A log holding only an empty list is readable; the next move writes it pretty-printed with
// two-space indentation.
TEST(TrashLogRecovery, EmptyLogThenOneEntry) {
  Sandbox s;
  s.file(".corvane/trash_log.json", "[]");
  EXPECT_EQ(scan(), json::array());
  move("m", {s.file("m.gguf")});
  EXPECT_EQ(logged(s).size(), 1u);
  EXPECT_TRUE(read_all(log_file(s)).starts_with("[\n  {\n    \"id\": \"m-"));
}

// name becomes the test suffix, text is written as the log, and reason is the phrase expected
// inside the error.
struct UnreadableLog {
  const char* name;
  std::string text;
  const char* reason;
};

class TrashLogUnreadable : public ::testing::TestWithParam<UnreadableLog> {};

// An unreadable log is an error wherever it is read and blocks every change
// until the user keeps it aside; nothing is moved meanwhile.
TEST_P(TrashLogUnreadable, IsAnErrorEverywhereUntilKeptAside) {
  const UnreadableLog& c = GetParam();
  Sandbox s;
  s.file(".corvane/trash_log.json", c.text);
  // Every command must answer with this same message, encoded as a JSON string.
  const std::string error =
      json(std::string("The restore log could not be read: ") + c.reason + "; nothing was changed")
          .dump();
  EXPECT_EQ(run("scan_trash").json, error);
  // The page tells this failure from others by its code, never by its words.
  EXPECT_EQ(run("scan_trash").code, kCorrupt);
  EXPECT_EQ(restore("precious").json, error);
  EXPECT_EQ(purge("precious").json, error);
  // The bulk restore reports the log error per requested entry in failed, with nothing in done.
  EXPECT_EQ(json::parse(run("restore_many_from_trash", {{"entryIds", {"precious"}}}).json),
            json({{"done", json::array()},
                  {"failed", {{{"entryId", "precious"}, {"error", json::parse(error)}}}}}));
  const auto file = s.file("m.gguf", "m");
  // A move is refused too: the file keeps its content, nothing reaches the trash, and the log
  // stays byte for byte as written.
  const json moved = move("m", {file});
  EXPECT_EQ(moved["success"], false);
  EXPECT_EQ(moved["error"], json::parse(error));
  EXPECT_EQ(read_all(file), "m");
  EXPECT_FALSE(fs::exists(home_trash(s) / "info/m.gguf.trashinfo"));
  EXPECT_EQ(read_all(log_file(s)), c.text);

  // The user's choice: kept aside, byte for byte, and a new log starts.
  auto answer = run("set_aside_trash_log");
  ASSERT_TRUE(answer.ok) << answer.json;
  // keptAs names the file the broken log was renamed to; its name starts with the log's name and
  // ".corvane-" is not involved.
  const fs::path kept = json::parse(answer.json).at("keptAs").get<std::string>();
  EXPECT_TRUE(kept.filename().native().starts_with("trash_log.json.corrupt-")) << kept;
  EXPECT_EQ(read_all(kept), c.text);
  // After setting aside, there is no log: scan lists nothing and a move starts a fresh log with
  // one entry.
  EXPECT_EQ(scan(), json::array());
  EXPECT_EQ(move("m", {file})["success"], true);
  EXPECT_EQ(logged(s).size(), 1u);
  // A readable log is never set aside.
  EXPECT_EQ(run("set_aside_trash_log").json,
            R"("The restore log can be read; it was not set aside")");
}

// Four broken logs, each with the reason its error must give; the lambda names each instance after
// its name field.
INSTANTIATE_TEST_SUITE_P(
    Logs, TrashLogUnreadable,
    ::testing::Values(
        UnreadableLog{"CutShort", "[{\"id\": \"precious\", ", "it is cut short or is not JSON"},
        UnreadableLog{"NotAList", "{\"id\": \"precious\"}", "it is not a list of entries"},
        UnreadableLog{"DamagedEntry", "[{\"id\": \"precious\"}]", "entry 1 is damaged"},
        UnreadableLog{"RepeatedKey", "[{\"id\": \"a\", \"id\": \"b\"}]", "a key repeats in it"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without any log file, set_aside_trash_log answers with its own message rather than a success.
TEST(TrashLogRecovery, WithoutALogThereIsNothingToSetAside) {
  Sandbox s;
  EXPECT_EQ(run("set_aside_trash_log").json, R"("There is no restore log to set aside")");
}

// A log larger than the fixed limit of other stored files is still read:
// a long history with long names is no reason to lose it.
TEST(TrashLogRecovery, ALogOverSixtyFourMebibytesIsRead) {
  Sandbox s;
  move("m", {s.file("m.gguf")});
  auto entries = logged(s);
  ASSERT_EQ(entries.size(), 1u);
  // 65 << 20 is 68,157,440 bytes, one mebibyte more than 64 MiB, so the rewritten log is surely
  // over the limit checked next.
  const std::size_t long_name = std::size_t{65} << 20;
  entries[0].model_name = std::string(long_name, 'n');
  write_log(s, entries);
  ASSERT_GT(fs::file_size(log_file(s)), std::size_t{64} << 20);
  // Read through trash_entries_in_trash directly, without a command, and it must return the one
  // entry with the full name.
  auto listed = trash_entries_in_trash();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].model_name.size(), long_name);
  // And a trash adds to it rather than failing or setting it aside.
  EXPECT_TRUE(trash_model({"m2", "m2", 1, "Custom", {s.file("m2.gguf").native()}}).success);
  // TrashLog::read sees both the old oversized entry and the new one, so the append kept the long
  // history.
  auto read = TrashLog::read();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 2u);
}

// With files/ and info/ both emptied, restore answers not found, drops the entry, and recreates
// nothing at the original place.
TEST(RestoreFromTrash, EntryWhoseItemsWereEmptiedIsNotFoundAndDropped) {
  Sandbox s;
  const auto file = s.file("m.gguf");
  move("m", {file});
  const std::string id = logged(s)[0].id;
  fs::remove_all(home_trash(s) / "files");
  fs::remove_all(home_trash(s) / "info");
  auto answer = restore(id);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("Trash entry not found")");
  EXPECT_TRUE(logged(s).empty());
  EXPECT_FALSE(fs::exists(file));
}

// A scan leaves out entries whose items are gone and removes them from the log as it goes.
TEST(ScanTrash, EntriesWhoseItemsAreGoneAreNotListedAndArePruned) {
  Sandbox s;
  const auto file = s.file("m.gguf");
  move("m", {file});
  fs::remove_all(home_trash(s) / "files");
  fs::remove_all(home_trash(s) / "info");
  EXPECT_EQ(scan(), json::array());
  EXPECT_TRUE(logged(s).empty());
}

// With b's place taken, a comes back, b stays in the trash and the entry stays logged.
TEST(RestoreFromTrash, CollisionOnTheSecondPathKeepsTheEntry) {
  Sandbox s;
  const auto a = s.file("a.gguf", "a");
  const auto b = s.file("b.gguf", "b");
  move("m", {a, b});
  const std::string id = logged(s)[0].id;
  s.file("b.gguf", "in the way");
  const std::string collision_b =
      "\"Something already exists at " + b.native() + ". Move it away and try again.\"";
  EXPECT_EQ(restore(id).json, collision_b);
  EXPECT_EQ(read_all(a), "a");
  EXPECT_EQ(logged(s).size(), 1u);
  // The path restored the first time is known as the entry's own.
  EXPECT_EQ(restore(id).json, collision_b);
  EXPECT_EQ(read_all(b), "in the way");
  EXPECT_TRUE(fs::exists(home_trash(s) / "files/b.gguf"));
  // Once the place is free, the restore completes and the entry leaves the log.
  fs::rename(b, s.path("elsewhere.gguf"));
  auto answer = restore(id);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(read_all(a), "a");
  EXPECT_EQ(read_all(b), "b");
  EXPECT_TRUE(logged(s).empty());
}

// A different file at a's restored place is not recognized as the entry's own, so the restore
// stops on a.
TEST(RestoreFromTrash, SomethingElseAtARestoredPlaceStillStopsTheRestore) {
  Sandbox s;
  const auto a = s.file("a.gguf", "a");
  const auto b = s.file("b.gguf", "b");
  move("m", {a, b});
  const std::string id = logged(s)[0].id;
  s.file("b.gguf", "in the way");
  EXPECT_FALSE(restore(id).ok);
  // The restored file is replaced by another one of the same name (the
  // first is kept, so that the other cannot take its inode number).
  fs::rename(a, s.path("first-a.gguf"));
  s.file("a.gguf", "another a");
  // b's place is freed so that only the replaced a can block.
  fs::remove(b);
  EXPECT_EQ(restore(id).json,
            "\"Something already exists at " + a.native() + ". Move it away and try again.\"");
  EXPECT_TRUE(fs::exists(home_trash(s) / "files/b.gguf"));
  EXPECT_EQ(logged(s).size(), 1u);
}

// A dangling link at the original place stops the restore with a "Cannot restore" error; the link
// stays, the stored file keeps its content, and the entry stays logged.
TEST(RestoreFromTrash, DanglingLinkInTheWayIsNeverReplaced) {
  Sandbox s;
  const auto file = s.file("m.gguf", "m");
  move("m", {file});
  s.link("m.gguf", s.path("nowhere"));
  const std::string id = logged(s)[0].id;
  auto answer = restore(id);
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(json::parse(answer.json)
                  .get<std::string>()
                  .starts_with("Cannot restore " + file.native() + ": "))
      << answer.json;
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_all(home_trash(s) / "files/m.gguf"), "m");
  EXPECT_EQ(logged(s).size(), 1u);
}

// Only a hand-edited log has two entries with one id.
TEST(RestoreFromTrash, TwoEntriesWithOneIdUseTheFirstAndDropBoth) {
  for (const std::string command : {"restore_from_trash", "delete_permanently"}) {
    Sandbox s;
    const auto a = s.file("a.gguf", "a");
    const auto b = s.file("b.gguf", "b");
    move("a", {a});
    move("b", {b});
    auto entries = logged(s);
    ASSERT_EQ(entries.size(), 2u);
    // Gives the second entry the first one's id, as a hand edit would.
    entries[1].id = entries[0].id;
    write_log(s, entries);
    auto answer = run(command, {{"entryId", entries[0].id}});
    EXPECT_EQ(answer.json, "null") << command;
    EXPECT_TRUE(logged(s).empty()) << command;
    // The first entry's file comes back only for restore; delete_permanently removes it for good
    // either way.
    EXPECT_EQ(fs::exists(a), command == "restore_from_trash") << command;
    EXPECT_FALSE(fs::exists(home_trash(s) / "files/a.gguf")) << command;
    // The second entry's stored file is untouched even though its entry is dropped.
    EXPECT_EQ(read_all(home_trash(s) / "files/b.gguf"), "b") << command;
  }
}

// Both restore and purge answer the same not-found message for an id the log lacks.
TEST(RestoreFromTrash, UnknownEntry) {
  Sandbox s;
  EXPECT_EQ(restore("nope").json, R"("Trash entry not found")");
  EXPECT_EQ(purge("nope").json, R"("Trash entry not found")");
}

// A file and a folder trashed as one entry: purge removes their info files and leaves files/
// empty.
TEST(DeletePermanently, RemovesStoredFilesAndInfoFilesAndTheEntry) {
  Sandbox s;
  const auto file = s.file("m.gguf", "m");
  s.file("dir/w.bin", "w");
  move("m", {file, s.path("dir")});
  auto entries = logged(s);
  EXPECT_EQ(purge(entries[0].id).json, "null");
  EXPECT_TRUE(logged(s).empty());
  for (const auto& info : entries[0].trashed_paths) EXPECT_FALSE(fs::exists(info));
  EXPECT_TRUE(fs::is_empty(home_trash(s) / "files"));
  EXPECT_FALSE(fs::exists(file));
}

// Listing keeps log order, skips an entry whose info file is gone, and prunes it from the log.
TEST(ScanTrash, ListsEntriesStillInTheTrashInLogOrder) {
  Sandbox s;
  const auto a = s.file("a.gguf");
  const auto b = s.file("b.gguf");
  move("a", {a});
  move("b", {b});
  auto entries = logged(s);
  fs::remove(entries[0].trashed_paths[0]);  // emptied by another tool
  const json listed = scan();
  ASSERT_EQ(listed.size(), 1u);
  // A listed item has the same JSON as the log entry it came from.
  EXPECT_EQ(listed[0], json::parse(dump_compact(to_json(entries[1]))));
  EXPECT_EQ(logged(s).size(), 1u);
}

// A path given through a linked folder is logged as given, and restoring it puts the file back in
// the real folder.
TEST(ScanTrash, PathReachedThroughALinkIsStillFound) {
  Sandbox s;
  s.file("real/m.gguf");
  s.link("via", s.path("real"));
  const std::string through_link = s.path("via/m.gguf");
  move("m", {through_link});
  EXPECT_FALSE(fs::exists(s.path("real/m.gguf")));
  const json listed = scan();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["originalPaths"], json::array({through_link}));
  EXPECT_TRUE(restore(listed[0]["id"]).ok);
  EXPECT_TRUE(fs::exists(s.path("real/m.gguf")));
}

// The log may hold an entry as a positional array (id, name, original paths, trashed paths, time,
// size, source) without trashed items.
TEST(ScanTrash, ReadsTheArrayFormOfAnEntry) {
  Sandbox s;
  const auto file = s.file("m.gguf");
  move("m", {file});
  const auto entry = logged(s)[0];
  s.file(".corvane/trash_log.json",
         json::array(
             {json::array({entry.id, entry.model_name, entry.original_paths, entry.trashed_paths,
                           entry.trashed_at, entry.size_bytes, entry.source})})
             .dump());
  auto without_identities = entry;
  without_identities.trashed_items.clear();
  // Such an entry lists like the original with trashed_items cleared, and restore still finds its
  // item.
  EXPECT_EQ(run("scan_trash").json, dump_compact(ojson::array({to_json(without_identities)})));
  EXPECT_TRUE(restore(entry.id).ok);
  EXPECT_TRUE(fs::exists(file));
}

// Runs the command as a separate process, passing the arguments as serialized JSON.
test::CmdResult corvane_cmd(const std::string& command, const json& args) {
  return test::run_cmd(command, args.dump());
}

// The whole cycle through the process: trash two sparse files, list them, restore one, delete the
// other.
TEST(TrashCommandsProcess, TrashListRestoreAndDeleteThroughCorvaneCmd) {
  Sandbox s;
  s.custom_folder("models");
  const auto file = s.sparse("models/m 1.gguf", 1'500'000);
  const auto other = s.sparse("models/other.gguf", 1'600'000);

  auto moved = corvane_cmd("move_to_trash", trash_args("custom-m_1-1500000", {file}));
  EXPECT_EQ(moved.exit_code, 0);
  EXPECT_EQ(moved.out,
            R"({"success":true,"deletedPaths":[")" + file.native() + R"("],"error":null})");
  EXPECT_FALSE(fs::exists(file));
  // The stored file keeps all 1,500,000 bytes.
  EXPECT_EQ(fs::file_size(home_trash(s) / "files/m 1.gguf"), 1'500'000u);
  const std::string info = read_all(home_trash(s) / "info/m 1.gguf.trashinfo");
  // The info file's Path percent-encodes the space in "m 1.gguf" as %20.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + s.path("models").native() +
                               "/m%201.gguf\nDeletionDate="))
      << info;
  ASSERT_EQ(corvane_cmd("move_to_trash", trash_args("custom-other-1600000", {other})).exit_code, 0);

  auto listed = corvane_cmd("scan_trash", json::object());
  EXPECT_EQ(listed.exit_code, 0);
  const json entries = json::parse(listed.out);
  ASSERT_EQ(entries.size(), 2u);
  // Entries list in log order, so the first is the file trashed first.
  EXPECT_EQ(entries[0]["originalPaths"], json::array({file}));

  auto restored = corvane_cmd("restore_from_trash", {{"entryId", entries[0]["id"]}});
  EXPECT_EQ(restored.exit_code, 0);
  EXPECT_EQ(restored.out, "null");
  EXPECT_EQ(fs::file_size(file), 1'500'000u);

  auto deleted = corvane_cmd("delete_permanently", {{"entryId", entries[1]["id"]}});
  EXPECT_EQ(deleted.exit_code, 0);
  EXPECT_EQ(deleted.out, "null");
  EXPECT_FALSE(fs::exists(home_trash(s) / "files/other.gguf"));
  EXPECT_FALSE(fs::exists(home_trash(s) / "info/other.gguf.trashinfo"));
  EXPECT_FALSE(fs::exists(other));
  // After restore and delete, the log is an empty list and scan_trash prints "[]".
  EXPECT_EQ(read_all(log_file(s)), "[]");
  EXPECT_EQ(corvane_cmd("scan_trash", json::object()).out, "[]");
}

}  // namespace
}  // namespace corvane
