/*
 * Tests the move log: a move records one entry, moving back restores the item and drops that
 * entry, and an unreadable log blocks every move until it is set aside. Most tests build their own
 * Sandbox, move with move_and_log (plan, move, then record, in that order) and pass the returned
 * id to move_back. The format tests pin the exact JSON text, so writing and parsing must give the
 * same bytes back.
 */
#include "reclaim/move_log.hpp"

#include <gtest/gtest.h>

#include "core/kept_aside.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::content_of_size;
using test::is_link;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// Moves one path the way the move commands do, and logs it.
std::string move_and_log(const fs::path& source, const fs::path& dest) {
  // Both the plan and the move get the resolved destination, and the later checks look under
  // fs::canonical(dest) to match.
  const fs::path real_dest = fs::canonical(dest);
  // The plan is made before the move, while the source is still in place; record_moves later pairs
  // it with the move result.
  auto planned = plan_moves(real_dest, {source.string()});
  EXPECT_TRUE(planned.has_value());
  // With true a link is left at the source, which the first test asserts.
  MoveResult result = move_paths(real_dest, {source.string()}, true);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  // One model with one source path is recorded against the plan and the move result.
  EXPECT_TRUE(record_moves({{"m", "Model", "custom", 1, {source.string()}}}, *planned, result));
  auto entries = MoveLog::read();
  EXPECT_TRUE(entries.has_value() && entries->size() == 1u);
  // Gives an empty id when the log is unreadable or has no entry, so a failed setup makes the
  // later move_back fail instead of crashing.
  return !entries || entries->empty() ? "" : entries->front().id;
}

// A folder left behind as a link comes back as a real folder with its nested files, and both the
// moved copy and the log entry are gone.
TEST(MoveLog, AFolderMovedAndLinkedComesBackWhole) {
  Sandbox sb;
  const std::string weights = content_of_size(200'000, 'w');
  auto folder = sb.dir("models/flux");
  sb.file("models/flux/weights.safetensors", weights);
  sb.file("models/flux/sub/config.json", "{}");
  auto dest = sb.dir("external");
  const std::string id = move_and_log(folder, dest);
  ASSERT_TRUE(is_link(folder));

  auto back = move_back(id);

  EXPECT_TRUE(back.success) << back.error.value_or("");
  EXPECT_EQ(back.restored_paths, std::vector<std::string>{folder.string()});
  EXPECT_FALSE(is_link(folder));
  EXPECT_EQ(read_all(folder / "weights.safetensors"), weights);
  EXPECT_EQ(read_all(folder / "sub/config.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::canonical(dest) / "flux"));
  EXPECT_TRUE(MoveLog::read().value().empty());
  // Nothing of the way back is left beside the model.
  std::vector<fs::path> beside;
  // Listing the parent folder after the move back finds only the folder itself, so any temporary
  // or backup name left beside it fails the test.
  for (const auto& e : fs::directory_iterator(sb.path("models"))) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<fs::path>{folder});
}

TEST(MoveLog, AnOriginalPlaceLeftEmptyIsFilledAgain) {
  Sandbox sb;
  auto model = sb.file("Downloads/tiny.gguf", "tiny weights");
  auto dest = sb.dir("external");
  const std::string id = move_and_log(model, dest);
  // Deleting the link leaves the original place empty; move_back must still put a real file there.
  fs::remove(model);

  auto back = move_back(id);

  EXPECT_TRUE(back.success) << back.error.value_or("");
  EXPECT_EQ(read_all(model), "tiny weights");
  EXPECT_FALSE(is_link(model));
}

TEST(MoveLog, AFolderOnTheWayThatIsNowALinkIsRefused) {
  Sandbox sb;
  auto model = sb.file("models/m.gguf", "m");
  auto dest = sb.dir("external");
  // Taken before the swap, because afterwards canonical would follow the new link into elsewhere;
  // the refusal message names this real folder.
  const fs::path real_models = fs::canonical(sb.path("models"));
  const std::string id = move_and_log(model, dest);
  // The folder is replaced by a link to somewhere else.
  fs::rename(sb.path("models"), sb.path("models-old"));
  auto elsewhere = sb.dir("elsewhere");
  sb.link("models", elsewhere);

  auto back = move_back(id);

  EXPECT_FALSE(back.success);
  EXPECT_EQ(back.error, "Cannot move back " + model.string() + ": " + real_models.string() +
                            " is now a link, so the item would land somewhere else");
  // On refusal nothing moves: elsewhere stays empty, the item stays at the destination and the
  // entry stays in the log for a later try.
  EXPECT_TRUE(back.restored_paths.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read_all(fs::canonical(dest) / "m.gguf"), "m");
  EXPECT_EQ(MoveLog::read().value().size(), 1u);
}

// Unlike the test above, the folder was already a link when the model moved, so the move back goes
// through to the real file under drive/models and the folder link is kept.
TEST(MoveLog, AFolderThatWasALinkWhenTheModelMovedIsNoReasonToRefuse) {
  Sandbox sb;
  sb.dir("drive/models");
  auto linked = sb.link("models", sb.path("drive/models"));
  auto model = sb.file("models/m.gguf", "m");
  auto dest = sb.dir("external");
  const std::string id = move_and_log(model, dest);

  auto back = move_back(id);

  EXPECT_TRUE(back.success) << back.error.value_or("");
  EXPECT_EQ(read_all(sb.path("drive/models/m.gguf")), "m");
  EXPECT_FALSE(is_link(sb.path("drive/models/m.gguf")));
  EXPECT_TRUE(is_link(linked));
}

// A log that cannot be read is never taken for an empty one nor written
// over: moves and moves back stop with the reason until the user sets it
// aside, and the next scan says where it went, once.
TEST(MoveLog, AnUnreadableLogStopsEverythingUntilItIsSetAside) {
  // Each case makes one kind of damaged log at the log path. The reason is matched after the fixed
  // prefix, and {log} stands for the log's full path.
  struct Case {
    const char* name;
    void (*make)(const Sandbox& sb);
    std::string reason;  // after "The move log could not be read: "
  };
  const std::string log_name = ".corvane/move_log.json";
  // In the last case a sparse file is one byte over the read limit. The message gives the limit in
  // MiB by shifting right 20 bits, that is dividing by 1,048,576 and rounding down.
  const Case cases[] = {
      {"not JSON", [](const Sandbox& sb) { sb.file(".corvane/move_log.json", "{not a log"); },
       "it is cut short or is not JSON"},
      {"not a list", [](const Sandbox& sb) { sb.file(".corvane/move_log.json", "{}"); },
       "it is not a list of entries"},
      {"a damaged entry",
       [](const Sandbox& sb) { sb.file(".corvane/move_log.json", R"([{"id": "x"}])"); },
       "entry 1 is damaged"},
      {"a folder", [](const Sandbox& sb) { sb.file(".corvane/move_log.json/inside", "x"); },
       "{log} is not a regular file"},
      {"a link",
       [](const Sandbox& sb) { sb.link(".corvane/move_log.json", sb.file("elsewhere", "[]")); },
       "{log} is a link"},
      {"too big to hold",
       [](const Sandbox& sb) { sb.sparse(".corvane/move_log.json", json_log_read_limit() + 1); },
       "{log} is larger than " + std::to_string(json_log_read_limit() >> 20) + " MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    c.make(sb);
    const fs::path log = sb.path(log_name);
    std::string reason = c.reason;
    // The five characters of {log} are replaced by the path, which is known only once this case's
    // Sandbox exists.
    if (reason.starts_with("{log}")) reason.replace(0, 5, log.string());
    const std::string expected =
        "The move log could not be read: " + reason + "; nothing was changed";
    // The kind of the log (file, folder or link) is read without following links, so the checks
    // below show it was neither written over nor replaced, even after being set aside.
    const auto before = fs::symlink_status(log).type();

    auto read = MoveLog::read();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, kCorrupt);
    EXPECT_EQ(read.error().message, expected);
    auto opened = MoveLog::open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, expected);
    // Recording a new move fails too; it does not start a fresh log.
    EXPECT_FALSE(
        log_moved_path({"e", "m", "Model", "custom", 5, 7, "/a"}, {"/a", "/b", true, 1, 2}));
    EXPECT_EQ(move_back("e").error, expected);
    EXPECT_EQ(fs::symlink_status(log).type(), before);

    // Setting aside renames the log to a name ending in .corrupt- plus a suffix, keeps its kind,
    // and queues one note.
    auto aside = set_aside_move_log();
    ASSERT_TRUE(aside.has_value()) << aside.error().message;
    EXPECT_TRUE(aside->starts_with(log.string() + ".corrupt-")) << *aside;
    EXPECT_EQ(fs::symlink_status(*aside).type(), before);
    EXPECT_EQ(
        take_kept_aside_notes(),
        (std::vector<std::string>{"The move log could not be read; it was kept as " + *aside}));
    EXPECT_TRUE(take_kept_aside_notes().empty());
    // With the damaged log gone, open starts with no entries and save writes an empty list and a
    // newline.
    opened = MoveLog::open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->save().has_value());
    EXPECT_EQ(read_all(log), "[]\n");
  }
}

// set_aside_move_log refuses in both other states: no log gives kNotFound, and a readable log
// gives kRefused and is left byte for byte as it was.
TEST(MoveLog, OnlyAnUnreadableLogIsSetAside) {
  Sandbox sb;
  auto none = set_aside_move_log();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, kNotFound);
  EXPECT_EQ(none.error().message, "There is no move log to set aside");
  sb.file(".corvane/move_log.json", "[]\n");
  auto readable = set_aside_move_log();
  ASSERT_FALSE(readable.has_value());
  EXPECT_EQ(readable.error().code, kRefused);
  EXPECT_EQ(readable.error().message, "The move log can be read; it was not set aside");
  EXPECT_EQ(read_all(sb.path(".corvane/move_log.json")), "[]\n");
}

// A log as this version writes it: it must keep loading, whatever becomes of
// the code that reads and writes it.
constexpr std::string_view kWrittenMoveLog = R"([
  {
    "id": "custom-flux-1700000000",
    "modelId": "custom-flux",
    "modelName": "Flux ü",
    "source": "Custom",
    "sizeBytes": 18446744073709551615,
    "movedAt": 1700000000,
    "paths": [
      {
        "from": "/home/u/models/flux",
        "to": "/media/d/models/flux",
        "linkLeft": true,
        "device": 2049,
        "inode": 131073,
        "folder": "/home/u/models"
      },
      {
        "from": "/home/u/models/vae.safetensors",
        "to": "/media/d/models/vae.safetensors",
        "linkLeft": false,
        "device": 2049,
        "inode": 18446744073709551615
      }
    ]
  }
]
)";

// The in-memory entries must print exactly as kWrittenMoveLog and parse back equal, and the file
// path through read, open and save must leave the text unchanged. The size and the second inode
// hold the largest 64-bit unsigned value, and the second path has no folder, so its key is left
// out of the text.
TEST(MoveLog, ALogWrittenByThisVersionLoadsUnchanged) {
  const std::vector<MoveLogEntry> written = {
      {"custom-flux-1700000000",
       "custom-flux",
       "Flux ü",
       "Custom",
       18446744073709551615ULL,
       1700000000,
       {{"/home/u/models/flux", "/media/d/models/flux", true, 2049, 131073, "/home/u/models"},
        {"/home/u/models/vae.safetensors", "/media/d/models/vae.safetensors", false, 2049,
         18446744073709551615ULL}}}};
  EXPECT_EQ(move_log_text(written), kWrittenMoveLog);
  EXPECT_EQ(parse_move_log(kWrittenMoveLog), written);
  // An empty log is written as [] and a newline.
  EXPECT_EQ(move_log_text({}), "[]\n");

  Sandbox sb;
  sb.file(".corvane/move_log.json", std::string(kWrittenMoveLog));
  EXPECT_EQ(MoveLog::read().value(), written);
  auto opened = MoveLog::open();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->entries(), written);
  ASSERT_TRUE(opened->save().has_value());
  EXPECT_EQ(read_all(sb.path(".corvane/move_log.json")), kWrittenMoveLog);
}

// Empty text, an object, a non-object element, an entry missing fields and an entry with a
// negative size are each refused. The writer's own output still parses back equal.
TEST(MoveLog, TextsThatAreNotALogAreRefused) {
  for (const char* text : {"", "{}", "[1]", R"([{"id":"x"}])",
                           R"([{"id":"x","modelId":"m","modelName":"M","source":"s",)"
                           R"("sizeBytes":-1,"movedAt":1,"paths":[]}])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_move_log(text).has_value());
  }
  const std::vector<MoveLogEntry> entries = {
      {"e", "m", "Model", "ollama", 5, 7, {{"/a", "/b", false, 3, 4}}}};
  EXPECT_EQ(parse_move_log(move_log_text(entries)), entries);
}

}  // namespace
}  // namespace corvane
