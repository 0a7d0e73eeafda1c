// The window shows the last scan's answer at once on opening, while its own
// scan runs. The ids of that answer are checked against the records kept
// with it, never against another list.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/last_scan.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/model_columns.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kId = "custom-model-1100000";
constexpr const char* kChanged = "model.safetensors changed since the list was made; scan again";

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One run of the window: its own session.
class Window {
 public:
  Answer answer(std::string_view name, const json& args = json::object()) {
    return execute(*find_command(name), args, session_.context());
  }
  json scan() { return json::parse(answer("scan_all", {{"includeLoose", false}}).json); }
  json last_scan() {
    Answer a = answer("get_last_scan");
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json);
  }
  Answer trash(const std::vector<std::string>& ids) {
    return answer("move_models_to_trash", {{"modelIds", ids}, {"includeLoose", false}});
  }

 private:
  HeadlessDesktop desktop_;
  CommandSession session_{desktop_};
};

std::string primary_of(const json& scan, const std::string& id) {
  for (const auto& m : scan["models"])
    if (m["id"] == id) return m["primaryPath"];
  return "";
}

TEST(KeptAnswer, TheNextRunShowsTheLastScansAnswerWithItsTime) {
  Sandbox s;
  s.custom_folder("mine");
  s.sparse("mine/llama-3-8b.Q4_K_M.gguf", 2'000'000);
  EXPECT_TRUE(Window().last_scan().is_null());

  const std::int64_t before = std::time(nullptr);
  const json scanned = Window().scan();
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(scanned["models"].size(), 1u);

  // Written aside, then renamed: nothing else is left in the data folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.path(".corvane")))
    names.push_back(e.path().filename());
  EXPECT_EQ(std::ranges::count(names, std::string(kScanAnswerName)), 1);
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;

  const json kept = Window().last_scan();
  ASSERT_TRUE(kept.is_object());
  for (const char* key : {"models", "summary", "errors", "placesLooked"})
    EXPECT_EQ(kept[key], scanned[key]) << key;
  ASSERT_TRUE(kept["scannedAt"].is_number_integer());
  EXPECT_GE(kept["scannedAt"].get<std::int64_t>(), before);
  EXPECT_LE(kept["scannedAt"].get<std::int64_t>(), after);
}

// A scan asked for columns answers its records as columns, and the kept
// answer is handed out in the form each caller asks for, whichever form it
// was kept in: the records are the same either way.
TEST(KeptAnswer, ColumnsAndTheListAreTheSameRecordsEitherWayTheyWereKept) {
  Sandbox s;
  s.custom_folder("mine");
  s.sparse("mine/llama-3-8b.Q4_K_M.gguf", 2'000'000);
  s.sparse("mine/qwen-2-7b.Q8_0.gguf", 3'000'000);
  const json listed = Window().scan();
  ASSERT_EQ(listed["models"].size(), 2u);
  auto in_columns = [](const json& models) {
    ojson list = ojson::parse(models.dump());
    return json::parse(dump_compact(to_columns(list)));
  };
  for (bool kept_as_columns : {false, true}) {
    SCOPED_TRACE(kept_as_columns ? "kept as columns" : "kept as a list");
    Window window;
    const Answer answer =
        window.answer("scan_all", {{"includeLoose", false}, {"columns", kept_as_columns}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const json scanned = json::parse(answer.json);
    if (kept_as_columns) {
      EXPECT_FALSE(scanned.contains("models"));
      EXPECT_EQ(scanned["modelColumns"], in_columns(listed["models"]));
    } else {
      EXPECT_FALSE(scanned.contains("modelColumns"));
      EXPECT_EQ(scanned["models"], listed["models"]);
    }
    Window next;
    const json as_list = next.last_scan();
    EXPECT_EQ(as_list["models"], listed["models"]);
    EXPECT_FALSE(as_list.contains("modelColumns"));
    const Answer columns = next.answer("get_last_scan", {{"columns", true}});
    ASSERT_TRUE(columns.ok) << columns.json;
    const json as_columns = json::parse(columns.json);
    EXPECT_EQ(as_columns["modelColumns"], in_columns(listed["models"]));
    EXPECT_FALSE(as_columns.contains("models"));
    for (const char* key : {"summary", "errors", "placesLooked", "scannedAt"})
      EXPECT_EQ(as_columns[key], as_list[key]) << key;
  }
}

// A damaged or foreign file is no answer, never an error at start-up, and
// the next scan writes over it.
TEST(KeptAnswer, ADamagedOneIsNoAnswerAndTheNextScanReplacesIt) {
  const std::string record = R"({"id":"x","name":"x","source":"Custom","sizeBytes":1,)"
                             R"("reclaimableBytes":1,"primaryPath":"/x","allPaths":["/x"],)"
                             R"("identities":[null],"targetIdentities":[null],"modifiedNs":[0]})";
  const std::string damaged[] = {
      "",
      "{",
      "[]",
      R"({"answer":{"models":[]},"records":[]})",
      R"({"scannedAt":"today","answer":{"models":[]},"records":[]})",
      R"({"scannedAt":1,"answer":{"models":[{"id":"x"}]},"records":[]})",
      R"({"scannedAt":1,"answer":{"models":[{"id":"y"}]},"records":[)" + record + "]}",
      R"({"scannedAt":1,"answer":{"models":[{"id":5}]},"records":[)" + record + "]}",
      R"({"scannedAt":1,"answer":{"models":["x"]},"records":[)" + record + "]}",
      R"({"scannedAt":1,"answer":{"models":[{"id":"x"}]},"records":[{"id":"x"}]})",
      std::string(R"({"scannedAt":1,"answer":{"models":[{"id":"x"}]},"records":[)") + record +
          "]}\xff",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    Sandbox s;
    s.file(std::string(".corvane/") + kScanAnswerName, text);
    EXPECT_TRUE(Window().last_scan().is_null());
    Window().scan();
    EXPECT_TRUE(Window().last_scan().is_object());
  }
  // The same record beside a row of its id is read back.
  Sandbox s;
  s.file(std::string(".corvane/") + kScanAnswerName,
         R"({"scannedAt":1,"answer":{"models":[{"id":"x"}]},"records":[)" + record + "]}");
  EXPECT_EQ(Window().last_scan()["scannedAt"], 1);
}

// Two files of one name and size: the kept answer calls a's kId and b's
// kId~1. Once a is gone, a fresh scan would call b kId: an action on the
// kept answer's kId must not reach b.
struct TwoAlike {
  Sandbox s;
  fs::path a, b;
  TwoAlike() {
    const fs::path folder_a = s.dir("a"), folder_b = s.dir("b");
    s.file(".corvane/custom_paths.json",
           json::array({folder_b.native(), folder_a.native()}).dump());
    a = s.sparse("a/model.safetensors", 1'100'000);
    b = s.sparse("b/model.safetensors", 1'100'000);
  }
};

TEST(KeptAnswer, ActionsOnItsIdsBeforeAFreshScanActOnItsOwnRecords) {
  TwoAlike h;
  ASSERT_EQ(primary_of(Window().scan(), kId), h.a.native());
  ASSERT_EQ(::unlink(h.a.c_str()), 0);

  Window w;  // a new run, that has only shown the kept answer
  const json kept = w.last_scan();
  ASSERT_EQ(primary_of(kept, kId), h.a.native());
  Answer refused = w.trash({kId});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, json(kChanged).dump());
  EXPECT_TRUE(present(h.b));

  // b's id in the kept answer still names b.
  Answer trashed = w.trash({std::string(kId) + "~1"});
  ASSERT_TRUE(trashed.ok) << trashed.json;
  EXPECT_TRUE(json::parse(trashed.json)["success"].get<bool>()) << trashed.json;
  EXPECT_FALSE(present(h.b));
}

// Once a run has a list of its own, a kept answer of another list is not
// handed out: its ids would be checked against the wrong records.
TEST(KeptAnswer, NotHandedOutOverAnotherList) {
  TwoAlike h;
  Window w;
  w.scan();
  const fs::path file = h.s.path(std::string(".corvane/") + kScanAnswerName);
  std::string first;
  {
    std::ifstream in(file);
    first.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(w.last_scan().is_object());  // its own list
  h.s.sparse("a/other.safetensors", 1'200'000);
  ASSERT_EQ(w.scan()["models"].size(), 3u);
  h.s.file(std::string(".corvane/") + kScanAnswerName, first);
  EXPECT_TRUE(w.last_scan().is_null());
}

}  // namespace
}  // namespace corvane
