#include "reclaim/move_log.hpp"

#include <gtest/gtest.h>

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
  const fs::path real_dest = fs::canonical(dest);
  auto planned = plan_moves(real_dest, {source.string()});
  EXPECT_TRUE(planned.has_value());
  MoveResult result = move_paths(real_dest, {source.string()}, true);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(record_moves({{"m", "Model", "custom", 1, {source.string()}}}, *planned, result));
  auto entries = MoveLog::read();
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? "" : entries.front().id;
}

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
  EXPECT_TRUE(MoveLog::read().empty());
  // Nothing of the way back is left beside the model.
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(sb.path("models"))) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<fs::path>{folder});
}

TEST(MoveLog, AnOriginalPlaceLeftEmptyIsFilledAgain) {
  Sandbox sb;
  auto model = sb.file("Downloads/tiny.gguf", "tiny weights");
  auto dest = sb.dir("external");
  const std::string id = move_and_log(model, dest);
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
  EXPECT_TRUE(back.restored_paths.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read_all(fs::canonical(dest) / "m.gguf"), "m");
  EXPECT_EQ(MoveLog::read().size(), 1u);
}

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

TEST(MoveLog, ADamagedLogIsKeptAsideUnderTheNextFreeNumber) {
  Sandbox sb;
  const fs::path log = sb.path(".corvane/move_log.json");
  sb.file(".corvane/move_log.json", "{not a log");
  sb.file(".corvane/move_log.json.damaged-1", "an earlier one");
  EXPECT_TRUE(MoveLog::read().empty());

  auto opened = MoveLog::open();
  ASSERT_TRUE(opened.has_value());
  opened->entries().push_back({"e", "m", "Model", "custom", 5, 7, {{"/a", "/b", true, 1, 2}}});
  ASSERT_TRUE(opened->save().has_value());

  EXPECT_EQ(read_all(sb.path(".corvane/move_log.json.damaged-1")), "an earlier one");
  EXPECT_EQ(read_all(sb.path(".corvane/move_log.json.damaged-2")), "{not a log");
  auto entries = MoveLog::read();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().paths.front(), (MovedPath{"/a", "/b", true, 1, 2}));
}

TEST(MoveLog, SomethingElseAtTheLogsNameIsKeptAsideToo) {
  struct Case {
    const char* name;
    void (*make)(const Sandbox& sb);
  };
  const Case cases[] = {
      {"a folder", [](const Sandbox& sb) { sb.file(".corvane/move_log.json/inside", "x"); }},
      {"a link",
       [](const Sandbox& sb) { sb.link(".corvane/move_log.json", sb.file("elsewhere", "[]")); }},
      {"a log too big to be ours",
       [](const Sandbox& sb) { sb.sparse(".corvane/move_log.json", kMoveLogMaxBytes + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    c.make(sb);
    EXPECT_TRUE(MoveLog::read().empty());
    auto opened = MoveLog::open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->save().has_value());
    EXPECT_TRUE(fs::exists(fs::symlink_status(sb.path(".corvane/move_log.json.damaged-1"))));
    EXPECT_EQ(read_all(sb.path(".corvane/move_log.json")), "[]\n");
  }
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
  EXPECT_EQ(move_log_text({}), "[]\n");

  Sandbox sb;
  sb.file(".corvane/move_log.json", std::string(kWrittenMoveLog));
  EXPECT_EQ(MoveLog::read(), written);
  auto opened = MoveLog::open();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->entries(), written);
  ASSERT_TRUE(opened->save().has_value());
  EXPECT_EQ(read_all(sb.path(".corvane/move_log.json")), kWrittenMoveLog);
}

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
