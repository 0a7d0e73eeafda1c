// Every long command stops when its token is cancelled, its own scan
// included, and a stopped link run still answers what it did.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/running_work.hpp"
#include "commands/session.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
using test::SmallUnits;
namespace fs = std::filesystem;
using json = nlohmann::json;

Answer run(std::string_view name, const json& args, CommandContext& context,
           const WorkToken* work) {
  CommandContext own = context;
  own.work = work;
  return execute(*find_command(name), args, own);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A cancel that reaches an action while it scans: the action stops there and
// touches nothing.
TEST(CancelledActions, StopInTheirOwnScanAndTouchNothing) {
  Sandbox sb;
  const fs::path model = sb.file(".lmstudio/models/pub/tiny/tiny-Q4_K_M.gguf", "GGUF tiny");
  const fs::path external = fs::canonical(sb.dir("external"));
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  CommandContext& context = session.context();
  ASSERT_TRUE(context.trusted.add(external));
  Answer scan = execute(*find_command("scan_all"), {{"includeLoose", false}}, context);
  ASSERT_TRUE(scan.ok) << scan.json;
  const std::string id = json::parse(scan.json).at("models").at(0).at("id");
  const ino_t before = inode_of(model);

  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"scan_all", {{"includeLoose", false}}},
      {"move_models_to_trash", {{"modelIds", {id}}, {"includeLoose", false}}},
      {"move_models_to_external",
       {{"destDir", external.string()},
        {"modelIds", {id}},
        {"includeLoose", false},
        {"createSymlink", true}}},
      {"move_to_external",
       {{"destDir", external.string()},
        {"modelId", id},
        {"includeLoose", false},
        {"createSymlink", true}}},
      {"move_models_apart",
       {{"destDir", external.string()},
        {"modelIds", {id}},
        {"includeLoose", false},
        {"createSymlink", true}}},
      {"find_duplicates", {{"includeLoose", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    WorkToken work;
    work.cancel();
    Answer answer = run(c.command, c.args, context, &work);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"Cancelled.\"");
    EXPECT_EQ(inode_of(model), before);
    EXPECT_TRUE(fs::is_empty(external));
  }
  // The kept list is still the one the page shows: a later action finds its ids.
  Answer later = execute(*find_command("move_models_to_trash"),
                         {{"modelIds", {id}}, {"includeLoose", false}}, context);
  EXPECT_TRUE(later.ok) << later.json;
}

// A move of one model by id with no list kept scans for the record first;
// stopped there, it answers cancelled.
TEST(CancelledActions, AMoveToTheTrashWithNoListStopsInItsScan) {
  Sandbox sb;
  const fs::path model = sb.file(".lmstudio/models/pub/tiny/tiny-Q4_K_M.gguf", "GGUF tiny");
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  WorkToken work;
  work.cancel();
  Answer answer = run("move_to_trash",
                      {{"modelId", "x"},
                       {"modelName", "x"},
                       {"source", "LmStudio"},
                       {"sizeBytes", 9},
                       {"allPaths", json::array()}},
                      session.context(), &work);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"Cancelled.\"");
  EXPECT_TRUE(fs::exists(model));
}

// Stopped after its first group, a link run answers as usual with that
// group's copies linked, says it was cancelled, and leaves the next group as
// it was.
TEST(CancelledLinkRun, AnswersTheGroupsItLinkedBeforeTheStop) {
  Sandbox sb;
  SmallUnits small;
  const std::string first = test::content_of_size(5000, 'a');
  const std::string second = test::content_of_size(6000, 'c');
  sb.file(".lmstudio/models/pub/a/a.gguf", first);
  const fs::path a2 = sb.file(".lmstudio/models/pub/b/b.gguf", first);
  const fs::path c1 = sb.file(".lmstudio/models/pub/c/c.gguf", second);
  const fs::path c2 = sb.file(".lmstudio/models/pub/d/d.gguf", second);
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  // Hashed once here, so that the link run's find reads nothing and names
  // no file before the groups it links.
  Answer found =
      execute(*find_command("find_duplicates"), {{"includeLoose", false}}, session.context());
  ASSERT_TRUE(found.ok) << found.json;
  ASSERT_EQ(json::parse(found.json).at("groups").size(), 2u);
  const ino_t c1_before = inode_of(c1), c2_before = inode_of(c2);

  int groups_begun = 0;
  WorkToken work;
  work.listen({{}, [&](std::string_view current) {
                 if (current.ends_with(".gguf") && ++groups_begun == 2) work.cancel();
               }});
  const std::string sha_a = test::sha256_of(first), sha_c = test::sha256_of(second);
  Answer answer = run("link_duplicates", {{"sha256s", {sha_a, sha_c}}, {"includeLoose", false}},
                      session.context(), &work);
  ASSERT_TRUE(answer.ok) << answer.json;
  const json linked = json::parse(answer.json);
  EXPECT_EQ(linked.at("cancelled"), true);
  EXPECT_EQ(linked.at("linkedGroups"), json::array({sha_a}));
  ASSERT_EQ(linked.at("linked").size(), 1u) << linked;
  const std::string linked_path = linked.at("linked")[0];
  EXPECT_TRUE(linked_path.ends_with("a.gguf") || linked_path.ends_with("b.gguf")) << linked_path;
  EXPECT_GT(linked.at("freedBytes").get<std::uint64_t>(), 0u);
  EXPECT_EQ(test::read_all(a2), first);
  // The keys the page reads come first, in their usual order.
  const auto in_order = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"linked", "skipped", "freedBytes", "cancelled",
                                            "linkedGroups"}));
  EXPECT_EQ(inode_of(c1), c1_before);
  EXPECT_EQ(inode_of(c2), c2_before);

  // Run to its end, the same run says so.
  WorkToken whole;
  Answer rest = run("link_duplicates", {{"sha256s", {sha_c}}, {"includeLoose", false}},
                    session.context(), &whole);
  ASSERT_TRUE(rest.ok) << rest.json;
  EXPECT_EQ(json::parse(rest.json).at("cancelled"), false);
  EXPECT_EQ(json::parse(rest.json).at("linkedGroups"), json::array({sha_c}));
}

// What closing the window does while requests run.
TEST(CloseGuard, AsksOnlyWhileFilesChangeAndClosesOnceTheyStopped) {
  RunningWork running;
  CloseGuard guard(running);
  EXPECT_EQ(guard.close_requested(), CloseGuard::Step::Close);

  // A scan changes no file: the window closes at once.
  auto scan = std::make_shared<WorkToken>();
  const auto scan_id = running.started("scan_all", scan);
  EXPECT_EQ(guard.close_requested(), CloseGuard::Step::Close);

  auto move = std::make_shared<WorkToken>();
  const auto move_id = running.started("move_models_to_external", move);
  ASSERT_EQ(guard.close_requested(), CloseGuard::Step::Ask);
  EXPECT_EQ(guard.question(), "Corvane is still moving models. Stop after the current item?");
  // No: nothing is stopped and the window stays.
  EXPECT_EQ(guard.answered(false), CloseGuard::Step::Stay);
  EXPECT_FALSE(move->cancelled());
  EXPECT_EQ(guard.request_ended(), CloseGuard::Step::Stay);

  // Yes: every request is asked to stop, and the window waits for them.
  ASSERT_EQ(guard.close_requested(), CloseGuard::Step::Ask);
  EXPECT_EQ(guard.answered(true), CloseGuard::Step::Wait);
  EXPECT_TRUE(move->cancelled());
  EXPECT_TRUE(scan->cancelled());
  EXPECT_EQ(guard.close_requested(), CloseGuard::Step::Wait);  // asked again: not twice
  running.ended(scan_id);
  EXPECT_EQ(guard.request_ended(), CloseGuard::Step::Wait);
  running.ended(move_id);
  EXPECT_EQ(guard.request_ended(), CloseGuard::Step::Close);
  EXPECT_EQ(guard.close_requested(), CloseGuard::Step::Close);
}

TEST(CloseGuard, NamesWhatEachCommandThatChangesFilesIsDoing) {
  struct Case {
    const char* command;
    const char* doing;  // null: closing does not ask
  };
  const Case cases[] = {
      {"move_models_to_trash", "moving files to the trash"},
      {"move_to_trash", "moving files to the trash"},
      {"link_duplicates", "linking duplicates"},
      {"move_models_to_external", "moving models"},
      {"move_models_apart", "moving models"},
      {"delete_many_permanently", "deleting files for good"},
      {"scan_all", nullptr},
      {"find_duplicates", nullptr},
      {"get_preferences", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_NE(find_command(c.command), nullptr);
    const char* doing = changing_files_phrase(c.command);
    EXPECT_EQ(doing ? std::string(doing) : "", c.doing ? std::string(c.doing) : "");
  }
  // Every command that the table marks exists.
  for (const auto& c : command_table()) {
    if (const char* doing = changing_files_phrase(c.name)) {
      EXPECT_NE(std::string(doing), "");
    }
  }
}

}  // namespace
}  // namespace corvane
