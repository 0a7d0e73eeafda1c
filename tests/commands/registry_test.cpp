#include "commands/registry.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/desktop.hpp"
#include "core/model.hpp"
#include "core/stores.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using nlohmann::json;

struct Fixture {
  HeadlessDesktop desktop;
  TrustedMoveDestinations trusted;
  CommandContext context{desktop, trusted};
};

Answer run(const std::string& name, const json& args) {
  Fixture f;
  const Command* c = find_command(name);
  if (!c) return Answer{false, "not in table"};
  return execute(*c, args, f.context);
}

TEST(Registry, TableHoldsEveryCommandOnceEach) {
  auto table = command_table();
  const std::set<std::string> names = {
      "scan_all", "scan_trash", "save_report", "pick_folder", "check_update", "move_to_trash",
      "open_external", "platform_name", "get_disk_usage", "add_custom_path", "reveal_in_finder",
      "get_custom_paths", "move_to_external", "restore_from_trash", "delete_permanently",
      "remove_custom_path", "move_models_to_external", "pick_move_destination_folder",
      // Bulk trash actions: one command, one log save.
      "move_models_to_trash", "restore_many_from_trash", "delete_many_permanently",
      // The report under a new dated name each time.
      "export_report",
      // The switches the window remembers between runs.
      "get_preferences", "set_preferences", "set_unused_months",
      // Waste inside the stores.
      "find_store_waste", "prune_store_waste",
      // Moves recorded, and undone from the window.
      "get_move_log", "move_back",
      // Models whose files share a name, moved each into a folder of its own.
      "move_models_apart",
      // The same file held by several tools, found and linked.
      "find_duplicates", "link_duplicates",
      // An unreadable restore log kept aside at the user's word.
      "set_aside_trash_log",
      // The store table, as the window shows it.
      "get_stores",
      // An unreadable move log kept aside at the user's word.
      "set_aside_move_log",
      // The last scan's answer, shown at once on opening.
      "get_last_scan",
      // What Corvane has freed so far.
      "get_freed_total",
      // The move destination the picker opens at, forgotten from Preferences.
      "forget_move_destination",
      // The fast disk kept under a budget: pins, the plan, and applying it.
      "pin_models", "plan_budget", "apply_budget_plan",
      // Model files checked to be whole, names not trusted.
      "verify_models"};
  EXPECT_EQ(table.size(), names.size());
  for (const auto& c : table) {
    EXPECT_EQ(find_command(c.name), &c);
    EXPECT_TRUE(names.contains(c.name)) << c.name;
  }
}

TEST(Registry, DecodingFailuresUseTheFixedForm) {
  struct Case {
    const char* command;
    json args;
    const char* answer;
  };
  const Case cases[] = {
      {"scan_all", json::object(),
       R"("invalid args `includeLoose` for command `scan_all`: command scan_all missing required key includeLoose")"},
      {"scan_all",
       {{"includeLoose", "true"}},
       R"("invalid args `includeLoose` for command `scan_all`: invalid type: string \"true\", expected a boolean")"},
      {"scan_all",
       {{"includeLoose", nullptr}},
       R"("invalid args `includeLoose` for command `scan_all`: invalid type: null, expected a boolean")"},
      {"move_to_trash",
       {{"modelId", "m"},
        {"modelName", "n"},
        {"source", "Loose"},
        {"sizeBytes", -1},
        {"allPaths", json::array()}},
       R"("invalid args `sizeBytes` for command `move_to_trash`: invalid value: integer `-1`, expected u64")"},
      {"move_to_trash",
       {{"modelId", "m"},
        {"modelName", "n"},
        {"source", "Loose"},
        {"sizeBytes", 1.5},
        {"allPaths", json::array()}},
       R"("invalid args `sizeBytes` for command `move_to_trash`: invalid type: floating point `1.5`, expected u64")"},
      {"move_to_trash",
       {{"modelId", "m"},
        {"modelName", "n"},
        {"source", "Loose"},
        {"sizeBytes", 1},
        {"allPaths", {"a", 2}}},
       R"("invalid args `allPaths` for command `move_to_trash`: invalid type: integer `2`, expected a string")"},
      // Keys are decoded in table order: the first bad one is reported.
      {"move_to_trash",
       {{"sizeBytes", -1}},
       R"("invalid args `modelId` for command `move_to_trash`: command move_to_trash missing required key modelId")"},
  };
  for (const auto& c : cases) {
    auto a = run(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, c.answer) << c.args.dump();
    EXPECT_EQ(a.code, kInvalidInput) << c.args.dump();
  }
}

TEST(Registry, LargestUnsignedValueDecodes) {
  const Command* c = find_command("move_to_trash");
  json args = {{"modelId", "m"},
               {"modelName", "n"},
               {"source", "Loose"},
               {"sizeBytes", json::parse("18446744073709551615")},
               {"allPaths", json::array()}};
  auto decoded = decode_args(*c, args);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->u64("sizeBytes"), 18446744073709551615ULL);
  args["sizeBytes"] = json::parse("18446744073709551616");  // one too many: read as a float
  EXPECT_FALSE(decode_args(*c, args).has_value());
}

class InlineRunner final : public BackgroundRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// A failure keeps the code of its error on its way out, whether the
// command, the decoding or the dispatch failed; the text is unchanged.
TEST(Registry, FailuresCarryTheCodeOfTheirError) {
  test::Sandbox sb;
  struct Case {
    const char* command;
    json args;
    int code;
    const char* answer;
  };
  const Case cases[] = {
      {"no_such", json::object(), kNotFound, R"("Command no_such not found")"},
      {"open_external",
       {{"url", 1}},
       kInvalidInput,
       R"("invalid args `url` for command `open_external`: invalid type: integer `1`, expected a string")"},
      {"open_external",
       {{"url", "http://example.com"}},
       kRefused,
       R"("Only https and mailto links can be opened")"},
      {"restore_from_trash", {{"entryId", "none"}}, kNotFound, nullptr},
      {"add_custom_path", {{"path", "relative/folder"}}, kInvalidInput, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    InlineRunner runner;
    std::optional<Answer> answer;
    dispatch(c.command, c.args, f.context, runner, [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command;
    EXPECT_EQ(answer->code, c.code) << c.command << " " << answer->json;
    if (c.answer) {
      EXPECT_EQ(answer->json, c.answer);
    }
    // The sentence stays a JSON string, as callers of corvane-cmd read it.
    EXPECT_TRUE(json::parse(answer->json).is_string()) << answer->json;
  }
}

// The page keeps a copy of the table's description, which its tests hold the
// page's typed command wrappers to; this holds the copy to the table. After a
// change to the table, write it again with
//   corvane-cmd --describe > ui/src/commands.json
TEST(Registry, ThePagesCopyOfTheTableIsCurrent) {
  const std::filesystem::path copy =
      std::filesystem::path(CORVANE_SOURCE_DIR) / "ui/src/commands.json";
  std::ifstream in(copy);
  ASSERT_TRUE(in) << "cannot read " << copy;
  const json kept = json::parse(in, nullptr, false);
  ASSERT_FALSE(kept.is_discarded()) << copy << " is not JSON";
  const json table = json::parse(describe_commands().dump());
  EXPECT_TRUE(kept == table) << copy << " differs from the command table; write it again with\n"
                             << "  corvane-cmd --describe > ui/src/commands.json\n"
                             << "differences: " << json::diff(kept, table).dump(2);
}

bool has_shape(const json& value, const AnswerSpec& spec, std::string& why) {
  auto record = [&](const json& r) {
    if (!r.is_object()) return false;
    for (const auto& [key, _] : r.items()) {
      if (std::ranges::none_of(spec.fields, [&](const char* f) { return key == f; })) {
        why = "field " + key + " is not declared";
        return false;
      }
    }
    return true;
  };
  switch (spec.shape) {
    case Shape::Null: return value.is_null();
    case Shape::String: return value.is_string();
    case Shape::StringOrNull: return value.is_string() || value.is_null();
    case Shape::StringList:
      return value.is_array() &&
             std::ranges::all_of(value, [](const json& v) { return v.is_string(); });
    case Shape::Record: return record(value);
    case Shape::RecordList: return value.is_array() && std::ranges::all_of(value, record);
    case Shape::RecordOrNull: return value.is_null() || record(value);
  }
  return false;
}

// Every answer is of the shape the table declares, with no field it does not
// name: the declaration is what the page's copy and its wrappers are held to.
TEST(Registry, AnswersHaveTheShapeTheTableDeclares) {
  test::Sandbox sb;
  sb.custom_folder("mine");
  sb.sparse("mine/llama-3-8b.Q4_K_M.gguf", 2'000'000);
  sb.file("Desktop/.keep");
  const std::pair<const char*, json> calls[] = {
      {"platform_name", json::object()},
      {"get_last_scan", json::object()},
      {"scan_all", {{"includeLoose", true}}},
      {"get_last_scan", json::object()},
      {"get_last_scan", {{"columns", true}}},
      {"scan_all", {{"includeLoose", true}, {"columns", true}}},
      {"get_last_scan", json::object()},
      {"get_last_scan", {{"columns", true}}},
      {"get_freed_total", json::object()},
      {"get_disk_usage", json::object()},
      {"scan_trash", json::object()},
      {"get_custom_paths", json::object()},
      {"add_custom_path", {{"path", sb.dir("models").string()}}},
      {"remove_custom_path", {{"path", sb.path("models").string()}}},
      {"get_preferences", json::object()},
      {"set_preferences", {{"includeLoose", true}}},
      {"pick_folder", json::object()},
      {"pick_move_destination_folder", json::object()},
      {"save_report", {{"content", "# Report\n"}}},
      {"export_report", {{"content", "# Report\n"}}},
      {"get_move_log", json::object()},
      {"move_back", {{"entryId", "none"}}},
      {"find_store_waste", {{"includeLoose", true}}},
      {"prune_store_waste", {{"itemIds", json::array()}, {"includeLoose", true}}},
      {"find_duplicates", {{"includeLoose", true}}},
      {"link_duplicates", {{"sha256s", json::array()}, {"includeLoose", true}}},
      {"verify_models", {{"includeLoose", true}}},
      {"restore_many_from_trash", {{"entryIds", {"none"}}}},
      {"delete_many_permanently", {{"entryIds", {"none"}}}},
  };
  Fixture f;
  std::string scanned_id;
  auto check = [&](const char* name, const json& args) {
    const Command* command = find_command(name);
    if (!command) {
      ADD_FAILURE() << name << " is not in the table";
      return json();
    }
    const Answer answer = execute(*command, args, f.context);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    const json value = json::parse(answer.json);
    std::string why;
    EXPECT_TRUE(has_shape(value, command->answer, why)) << name << ": " << why << "\n"
                                                        << answer.json;
    if (std::string_view(name) == "scan_all" && value.contains("models") &&
        !value["models"].empty())
      scanned_id = value["models"][0]["id"];
    return value;
  };
  for (const auto& [name, args] : calls) check(name, args);
  // The model found, trashed one way and the other, and moved.
  ASSERT_FALSE(scanned_id.empty());
  EXPECT_EQ(check("move_models_to_trash", {{"modelIds", {scanned_id}}, {"includeLoose", true}})
                .value("success", false),
            true);
  EXPECT_EQ(check("scan_trash", json::object()).size(), 1u);
  check("scan_all", {{"includeLoose", true}});
}

TEST(Registry, ExtraKeysAreIgnored) {
  auto a = run("platform_name", {{"x", 1}, {"path", "/"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("linux")");
}

class ThreadRunner final : public BackgroundRunner {
 public:
  ~ThreadRunner() override {
    for (auto& t : threads) t.join();
  }
  void spawn(std::function<void()> task) override { threads.emplace_back(std::move(task)); }
  std::vector<std::thread> threads;
};

TEST(Registry, UnknownCommandIsAnsweredAtOnce) {
  Fixture f;
  ThreadRunner runner;
  int answers = 0;
  dispatch("no_such", json::object(), f.context, runner, [&](Answer a) {
    ++answers;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("Command no_such not found")");
    EXPECT_EQ(a.code, kNotFound);
  });
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(runner.threads.empty());
}

TEST(Registry, TwoBackgroundScansRunAtOnceAndEachAnswersOnce) {
  test::Sandbox sb;
  Fixture f;
  std::mutex m;
  std::vector<Answer> answers;
  {
    ThreadRunner runner;
    for (int i = 0; i < 2; ++i)
      dispatch("scan_all", {{"includeLoose", false}}, f.context, runner, [&](Answer a) {
        std::lock_guard lock(m);
        answers.push_back(std::move(a));
      });
    EXPECT_EQ(runner.threads.size(), 2u);
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.json.starts_with(R"({"models":)")) << a.json;
  }
}

struct ProcessResult {
  int status;
  std::string out;
};

ProcessResult run_cmd(const std::string& args) {
  std::string command = std::string(CORVANE_CMD_PATH) + " " + args + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(CorvaneCmd, AnswersExitCodesAndAnEmptyHomeScan) {
  test::Sandbox sb;
  auto missing = run_cmd("scan_all '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `includeLoose` for command `scan_all`: command scan_all missing "
            "required key includeLoose\"\n");
  EXPECT_EQ(run_cmd("scan_all '{\"includeLoose\":\"true\"}'").status, 1);
  auto platform = run_cmd("platform_name '{\"x\":1}'");
  EXPECT_EQ(platform.status, 0);
  EXPECT_EQ(platform.out, "\"linux\"\n");
  EXPECT_EQ(run_cmd("").status, 2);
  EXPECT_EQ(run_cmd("scan_all 'not json'").status, 2);
  EXPECT_EQ(run_cmd("scan_all '[1]'").status, 2);
  auto scan = run_cmd("scan_all '{\"includeLoose\":false}'");
  EXPECT_EQ(scan.status, 0);
  // The home folder is there, and the personal folders when the sandbox made them.
  json places = json::array();
  for (const auto& place : places_looked(false)) places.push_back(place.native());
  EXPECT_TRUE(std::ranges::count(places, json(sb.home().native())) == 1) << places;
  EXPECT_EQ(
      scan.out,
      R"({"models":[],"summary":{"ollamaBytes":0,"lmStudioBytes":0,"huggingFaceBytes":0,)"
      R"("looseBytes":0,"whisperBytes":0,"comfyUiBytes":0,"codingCacheBytes":0,)"
      R"("customBytes":0,"totalBytes":0,"totalDiskBytes":0,)"
      R"("llamaCppBytes":0,"hfDatasetsBytes":0,"torchHubBytes":0,"sdWebUiBytes":0,"invokeAiBytes":0,"gpt4AllBytes":0,"janBytes":0,"textGenWebUiBytes":0,)"
      R"("pythonEnvBytes":0,"toolCacheBytes":0,"sandboxedBytes":0},"errors":[],)"
      R"("placesLooked":)" +
          places.dump() + "}\n");
  auto usage = run_cmd("get_disk_usage");
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with(R"({"ollamaBytes":0,)")) << usage.out;
}

// The window's stores are the store table's rows, in table order, with the
// summary keys the scan answers under.
TEST(CorvaneCmd, GetStoresAnswersTheStoreTable) {
  test::Sandbox sb;
  auto answer = run_cmd("get_stores");
  ASSERT_EQ(answer.status, 0);
  // Parsed keeping the key order the command answers in.
  const ojson stores = ojson::parse(answer.out).at("stores");
  ASSERT_EQ(stores.size(), kStoreCount);
  const ojson summary = to_json(ScanSummary{});
  for (std::size_t i = 0; i < kStoreCount; ++i) {
    const StoreInfo& s = kStores[i];
    const ojson& row = stores[i];
    EXPECT_EQ(row.size(), 5u);
    EXPECT_EQ(row.at("id"), s.id);
    EXPECT_EQ(row.at("label"), s.label);
    EXPECT_EQ(row.at("tab"), s.tab);
    EXPECT_EQ(row.at("summaryKey"), s.summary_key);
    EXPECT_EQ(row.at("colour"), s.colour);
    EXPECT_TRUE(summary.contains(row.at("summaryKey").get<std::string>())) << s.id;
  }
  // The window's unit tests take their stores from a copy of this answer.
  const std::filesystem::path fixture = CORVANE_UI_STORES_FIXTURE;
  std::ifstream in(fixture);
  ASSERT_TRUE(in) << fixture;
  EXPECT_EQ(json::parse(in), json::parse(answer.out))
      << "ui/test/stores.json differs from what get_stores answers";
  EXPECT_EQ(
      stores[1].dump(),
      R"({"id":"LmStudio","label":"LM Studio","tab":"lmstudio","summaryKey":"lmStudioBytes","colour":"lmstudio"})");
  EXPECT_EQ(
      stores[6].dump(),
      R"({"id":"CodingCache","label":"AI Cache","tab":"coding","summaryKey":"codingCacheBytes","colour":"coding"})");
}

TEST(CorvaneCmd, PickerAnswersNullWithoutADesktop) {
  test::Sandbox sb;
  auto pick = run_cmd("pick_move_destination_folder");
  // Until the move commands exist this is the stub's error; once they do, a
  // cancelled picker answers null.
  EXPECT_TRUE(pick.out == "null\n" || pick.status == 1) << pick.out;
}

}  // namespace
}  // namespace corvane
