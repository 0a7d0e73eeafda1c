// Keeping the fast disk under a budget: pins, the plan of which models go,
// and applying it through the bulk move and trash.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/preferences.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/access_time.hpp"
#include "support/child.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using json = nlohmann::json;
using test::run_command;
using test::run_in_child;
using test::Sandbox;
using test::set_atime;
using test::set_mtime;
namespace fs = std::filesystem;

constexpr std::int64_t kWritten = 1'600'000'000;

// Pins are saved in the preferences whether or not a scan has seen the id. A bad id fails only its
// own item. Unpinning an id that was never pinned is still reported as done.
TEST(PinModels, PinsLiveInThePreferencesAndUnknownIdsAreKept) {
  Sandbox s;
  auto pin = [](json ids, bool pinned) {
    return run_command("pin_models", {{"modelIds", std::move(ids)}, {"pinned", pinned}});
  };
  // The empty id goes to "failed" with its own error, while the two other ids are pinned in the
  // same call.
  EXPECT_EQ(
      pin({"lmstudio-a", "not-scanned-yet", ""}, true).json,
      R"({"done":["lmstudio-a","not-scanned-yet"],"failed":[{"modelId":"","error":"Not a model id"}]})");
  // Pinning twice keeps one pin.
  EXPECT_EQ(pin({"lmstudio-a"}, true).json, R"({"done":["lmstudio-a"],"failed":[]})");
  // The pinned list keeps the first-pin order and holds each id once, even after the second pin.
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":false,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":["lmstudio-a","not-scanned-yet"]})");
  // Unpinning reports every id it was given as done, including one that was never in the list.
  EXPECT_EQ(pin({"lmstudio-a", "never-pinned"}, false).json,
            R"({"done":["lmstudio-a","never-pinned"],"failed":[]})");
  // Reads the preferences file directly under the sandbox's .corvane folder, so the removal was
  // written out and not just answered.
  EXPECT_EQ(load_preferences(s.path(".corvane")).pinned_models,
            std::vector<std::string>{"not-scanned-yet"});
  // The page's switch leaves the pins as they are.
  EXPECT_EQ(
      run_command("set_preferences", {{"includeLoose", true}}).json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":["not-scanned-yet"]})");
  // A non-boolean "pinned" makes the whole request fail, unlike a bad id, which fails only its
  // item.
  EXPECT_FALSE(run_command("pin_models", {{"modelIds", {"x"}}, {"pinned", "yes"}}).ok);
}

// Four LM Studio models of the same size, read at the given times.
struct Shelf {
  // Each field holds the .gguf path of one shelf model. Only the link in shelf() treats a model
  // differently; pinning is left to each test.
  fs::path oldest_pinned, used_by_link, old, older, recent;
};

// Writes a 64 KiB file filled with the name's first letter at
// .lmstudio/models/pub/<name>/<name>.gguf. Every model gets the same mtime, so only the read time
// (atime) tells them apart for the planner. The name must not be empty, because name[0] is read.
fs::path model(const Sandbox& s, const std::string& name, std::int64_t read) {
  const fs::path p = s.file(".lmstudio/models/pub/" + name + "/" + name + ".gguf",
                            std::string(64 * 1024, name[0]));
  set_mtime(p, kWritten);
  set_atime(p, read);
  return p;
}

// Read times go up by 10 seconds in the order pinned, linked, older, old, recent. That is the
// least-used-first order the planner walks.
Shelf shelf(const Sandbox& s) {
  Shelf out;
  out.oldest_pinned = model(s, "pinned", kWritten + 10);
  out.used_by_link = model(s, "linked", kWritten + 20);
  out.older = model(s, "older", kWritten + 30);
  out.old = model(s, "old", kWritten + 40);
  out.recent = model(s, "recent", kWritten + 50);
  // A ComfyUI checkpoint that is a link into one of them.
  s.link("ComfyUI/models/checkpoints/linked.gguf", out.used_by_link);
  return out;
}

// Parses the answer's JSON text. A refused command answers a JSON string, which callers read with
// get<std::string>().
json answer(const Answer& a) {
  return json::parse(a.json);
}

// Collects "modelId" from each item in list order, so comparisons also check the planner's order.
// It throws if an item lacks the key.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item.at("modelId"));
  return ids;
}

// The planner accepts exactly one of budget and free above zero. includeLoose is false and
// olderThanDays is 0, so no model is left out for its age.
json plan_args(std::uint64_t budget, std::uint64_t free, const std::string& target,
               const std::string& cold) {
  return {{"budgetBytes", budget}, {"freeBytes", free},     {"target", target},
          {"coldDir", cold},       {"includeLoose", false}, {"olderThanDays", 0}};
}

// Matches the scan's primaryPath against the path's native form. It returns an empty string when
// nothing matches, which the tests assert against.
std::string id_of(const json& scan, const fs::path& path) {
  for (const auto& m : scan.at("models"))
    if (m.at("primaryPath") == path.native()) return m.at("id");
  return "";
}

// Five equal models; one is pinned after the scan and one has a link into it. Asking to free two
// models' worth must take the next two least used.
TEST(PlanBudget, PicksTheLeastUsedUnpinnedModelsAndSaysWhyOthersStay) {
  Sandbox s;
  const Shelf models = shelf(s);
  const json scan = answer(run_command("scan_all", {{"includeLoose", false}}));
  const std::string pinned = id_of(scan, models.oldest_pinned);
  const std::string linked = id_of(scan, models.used_by_link);
  const std::string older = id_of(scan, models.older), old = id_of(scan, models.old);
  ASSERT_FALSE(pinned.empty() || linked.empty() || older.empty() || old.empty()) << scan.dump();
  ASSERT_TRUE(run_command("pin_models", {{"modelIds", {pinned}}, {"pinned", true}}).ok);

  // total is the sum of every model's diskBytes. one is the size of "old"; all models have equal
  // content, so it stands for any of them.
  std::uint64_t total = 0, one = 0;
  for (const auto& m : scan.at("models")) {
    total += m.at("diskBytes").get<std::uint64_t>();
    if (m.at("id") == old) one = m.at("diskBytes");
  }
  ASSERT_GT(one, 0u);
  // Room for all but two of them: the two least used that may go.
  const Answer a = run_command("plan_budget", plan_args(total - 2 * one, 0, "trash", ""));
  ASSERT_TRUE(a.ok) << a.json;
  const json plan = answer(a);
  EXPECT_EQ(ids_of(plan.at("items")), (std::vector<std::string>{older, old}));
  // lastUsed is older's atime (kWritten + 30), not its mtime, which is kWritten for all.
  EXPECT_EQ(plan.at("items")[0].at("lastUsed"), kWritten + 30);
  EXPECT_EQ(plan.at("items")[0].at("diskBytes"), one);
  EXPECT_EQ(plan.at("items")[0].at("reason").get<std::string>().rfind("Last used ", 0), 0u);
  EXPECT_EQ(plan.at("freesBytes"), 2 * one);
  // afterBytes is total minus freesBytes.
  EXPECT_EQ(plan.at("afterBytes"), total - 2 * one);
  std::map<std::string, std::string> skipped;
  for (const auto& item : plan.at("skipped")) skipped[item.at("modelId")] = item.at("reason");
  // Only the two kept models are listed. "recent" comes after the target is met, so it is not in
  // skipped at all.
  EXPECT_EQ(skipped.size(), 2u) << plan.dump();
  EXPECT_EQ(skipped[pinned], "Pinned");
  EXPECT_EQ(skipped[linked].rfind("1 link points into it", 0), 0u) << skipped[linked];

  // Bytes to free instead of a budget: the least used first, as many as it takes.
  const json freeing = answer(run_command("plan_budget", plan_args(0, one, "trash", "")));
  EXPECT_EQ(ids_of(freeing.at("items")), std::vector<std::string>{older});
  // A budget already kept picks nothing.
  const json kept = answer(run_command("plan_budget", plan_args(total, 0, "trash", "")));
  EXPECT_TRUE(kept.at("items").empty());
  EXPECT_EQ(kept.at("afterBytes"), total);
}

// Each case is refused before planning, and the answer must start with the expected message.
TEST(PlanBudget, BadRequestsAndColdFoldersThatFreeNothingAreRefused) {
  Sandbox s;
  // The models only need to exist; the returned paths are not used.
  shelf(s);
  // "cold-here" sits on the home disk, and "cold-link" is a symlink to it. Both must be refused as
  // freeing nothing.
  const fs::path same = s.dir("cold-here");
  s.link("cold-link", same);
  // A folder inside the LM Studio store, refused as a cold folder.
  s.dir(".lmstudio/models/cold");
  struct Case {
    const char* name;
    json args;
    const char* message;
  };
  const std::string home = s.home().native();
  // The messages are prefixes. {dir} stands for coldDir exactly as given, so the link case must
  // name the link path, not its target.
  const Case cases[] = {
      {"no budget", plan_args(0, 0, "trash", ""),
       "Give either a budget or a number of bytes to free, above 0"},
      {"both", plan_args(5, 5, "trash", ""),
       "Give either a budget or a number of bytes to free, above 0"},
      {"unknown target", plan_args(5, 0, "shred", ""),
       "Unknown target shred; \"cold\" or \"trash\""},
      {"no cold folder", plan_args(5, 0, "cold", ""), "Name the cold folder to move to"},
      {"same disk", plan_args(5, 0, "cold", same.native()),
       "{dir} is on the same disk; moving there frees nothing"},
      {"a link into the home disk", plan_args(5, 0, "cold", home + "/cold-link"),
       "{dir} is on the same disk; moving there frees nothing"},
      {"inside a store", plan_args(5, 0, "cold", home + "/.lmstudio/models/cold"),
       "{dir} is inside " /* the store */},
      {"missing", plan_args(5, 0, "cold", home + "/gone"), "Cannot access destination folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = run_command("plan_budget", c.args);
    ASSERT_FALSE(a.ok) << a.json;
    std::string expected = c.message;
    // 5 is the length of "{dir}".
    if (auto at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, c.args.at("coldDir").get<std::string>());
    // rfind(expected, 0) == 0 means the message starts with expected.
    EXPECT_EQ(answer(a).get<std::string>().rfind(expected, 0), 0u) << a.json;
  }
  // A negative budget is refused like the other bad requests.
  EXPECT_FALSE(run_command("plan_budget", {{"budgetBytes", -1},
                                           {"freeBytes", 0},
                                           {"target", "trash"},
                                           {"coldDir", ""},
                                           {"includeLoose", false},
                                           {"olderThanDays", 0}})
                   .ok);
}

// Mounts a tmpfs of the given size at the path, so the folder is a separate disk from home. It
// returns an empty string on success and a message with strerror on failure. It is only called
// inside run_in_child.
std::string mount_tmpfs(const fs::path& at, const char* size) {
  const std::string options = std::string("size=") + size;
  if (::mount("corvane-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "cannot mount on " + at.native() + ": " + std::strerror(errno);
  return {};
}

// Follows the child lambdas' convention: an empty string passes, and any other string is the
// failure reported.
std::string expect(bool ok, const std::string& what) {
  return ok ? std::string() : what;
}

// Another drive: a plan fits what fits there, and applying it moves each
// record through the move log, skipping one that changed since the plan.
TEST(ApplyBudgetPlan, MovesToTheColdDriveAndSkipsWhatChangedSinceThePlan) {
  Sandbox s;
  const Shelf models = shelf(s);
  const fs::path cold = s.dir("cold");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        // 4 MiB holds all the 64 KiB models, so space never limits this plan.
        if (auto failed = mount_tmpfs(cold, "4m"); !failed.empty()) return failed;
        HeadlessDesktop desktop;
        CommandSession session(desktop);
        // The session's context keeps the trusted folders and the last scan between the commands
        // run below.
        CommandContext& context = session.context();
        auto run = [&](const char* name, const json& args) {
          return execute(*find_command(name), args, context);
        };
        // With nothing pinned, freeing one byte takes the least used model that may go: "pinned",
        // since "linked" has a link.
        const Answer planned = run("plan_budget", plan_args(0, 1, "cold", cold.native()));
        if (!planned.ok) return "plan: " + planned.json;
        const json plan = answer(planned);
        if (plan.at("items").size() != 1) return "one model frees a byte: " + plan.dump();
        // 100 KiB needs two 64 KiB models: "pinned" and then "older".
        const json wider =
            answer(run("plan_budget", plan_args(0, 100 * 1024, "cold", cold.native())));
        const auto ids = ids_of(wider.at("items"));
        if (ids.size() != 2) return "two models free 100K: " + wider.dump();

        // Nothing is pinned here: the least used two are "pinned" and "older".
        // The second changes after the plan: it is no longer what the plan saw.
        std::ofstream(models.older, std::ios::app) << "more";
        // The cold folder was never added to the trusted destinations, so the whole apply is
        // refused.
        const Answer refused = run("apply_budget_plan", {{"planItems", ids},
                                                         {"target", "cold"},
                                                         {"coldDir", cold.native()},
                                                         {"createSymlink", true}});
        if (refused.ok) return "a folder nobody picked was trusted";
        // add() returns a result whose error() carries a message when the folder cannot be
        // trusted.
        if (auto added = context.trusted.add(cold); !added) return added.error().message;
        // The same request again, now with the folder trusted: "pinned" moves, and "older" is
        // skipped as changed.
        const Answer applied = run("apply_budget_plan", {{"planItems", ids},
                                                         {"target", "cold"},
                                                         {"coldDir", cold.native()},
                                                         {"createSymlink", true}});
        if (!applied.ok) return "apply: " + applied.json;
        const json result = answer(applied);
        if (result.at("done") != json{ids[0]}) return "done: " + result.dump();
        if (ids_of(result.at("skipped")) != std::vector<std::string>{ids[1]} ||
            result.at("skipped")[0].at("reason").get<std::string>().find("changed since") ==
                std::string::npos)
          return "skipped: " + result.dump();
        if (result.at("freedBytes").get<std::uint64_t>() == 0) return "freed nothing";
        // With createSymlink true, the moved model's old path is now a link to its copy.
        if (!test::is_link(models.oldest_pinned)) return "no link left at the moved model";
        if (test::is_link(models.older)) return "the changed model moved";
        // Exactly one record is logged, and its first path's "from" is the moved model's original
        // path.
        auto log = MoveLog::read();
        if (!log || log->size() != 1 ||
            log->front().paths.front().from != models.oldest_pinned.native())
          return "the move is not in the move log";
        // Moved already: a later plan does not pick it again.
        const json again = answer(run("plan_budget", plan_args(0, 1, "cold", cold.native())));
        for (const auto& id : ids_of(again.at("items")))
          if (id == ids[0]) return "picked again: " + again.dump();
        // The same items with createSymlink false must be refused as a whole.
        return expect(!run("apply_budget_plan", {{"planItems", ids},
                                                 {"target", "cold"},
                                                 {"coldDir", cold.native()},
                                                 {"createSymlink", false}})
                           .ok,
                      "a move without links was taken");
      },
      true));
}

// One file under two names, in two records: it frees its bytes once, and
// only when both records go.
TEST(PlanBudget, AHardLinkedFileCountsOnceAndFreesWithItsLastRecord) {
  // Three records over two files: "first" and "second" share one inode, and "third" is separate.
  Sandbox s;
  const fs::path a = model(s, "first", kWritten + 10);
  const fs::path b = s.path(".lmstudio/models/pub/second/second.gguf");
  // The parent folder must exist before ::link, which creates no folders.
  s.dir(".lmstudio/models/pub/second");
  // A hard link shares the inode, so "second" has the same atime (kWritten + 10) as "first". Both
  // are the least used.
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  model(s, "third", kWritten + 20);
  const json scan = answer(run_command("scan_all", {{"includeLoose", false}}));
  std::uint64_t total = 0;
  for (const auto& m : scan.at("models")) total += m.at("diskBytes").get<std::uint64_t>();
  const json plan = answer(run_command("plan_budget", plan_args(0, 1, "trash", "")));
  // The least used name alone frees nothing while the other keeps the data.
  EXPECT_EQ(plan.at("items").size(), 2u) << plan.dump();
  EXPECT_EQ(plan.at("freesBytes"), 64 * 1024) << plan.dump();
  EXPECT_EQ(plan.at("afterBytes"), total - 64 * 1024);
  // The scan counts the shared file once: 2·64 KiB over three records.
  EXPECT_EQ(total, 2 * 64 * 1024) << scan.dump();
}

// What goes to the cold drive fits there with 5 % to spare; a model that
// does not is left out and the plan goes on with the next.
TEST(PlanBudget, ColdMovesFitTheDriveWithRoomToSpare) {
  // 1 MiB to free is more than every model together, so the planner tries each model that may go.
  Sandbox s;
  shelf(s);
  const fs::path cold = s.dir("small-drive");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        // A 100 KiB drive: after one 64 KiB model, the next would not fit with 5 % kept free.
        if (auto failed = mount_tmpfs(cold, "100k"); !failed.empty()) return failed;
        const Answer a = run_command("plan_budget", plan_args(0, 1 << 20, "cold", cold.native()));
        if (!a.ok) return a.json;
        const json plan = answer(a);
        // "linked" is kept for its link, leaving four candidates: one fits and three are refused.
        if (plan.at("items").size() != 1) return "one model fits: " + plan.dump();
        std::size_t too_big = 0;
        for (const auto& item : plan.at("skipped"))
          too_big += item.at("reason") == "Does not fit on " + cold.native() + " with 5 % to spare";
        return expect(too_big == 3, "the other three do not fit: " + plan.dump());
      },
      true));
}

// A cold folder the user cannot write to is refused before anything is planned.
TEST(PlanBudget, AReadOnlyColdFolderIsRefused) {
  Sandbox s;
  shelf(s);
  const fs::path cold = s.dir("read-only");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        if (auto failed = mount_tmpfs(cold, "1m"); !failed.empty()) return failed;
        // Mode 0555 on the drive's root leaves it readable but not writable.
        if (::chmod(cold.c_str(), 0555) != 0) return "chmod on the drive failed";
        // Drops the file capabilities, so the mode bits alone decide whether this process may
        // write.
        if (auto dropped = test::drop_file_capabilities(); !dropped.empty()) return dropped;
        // A budget of 5 is valid on its own; the refusal comes from the folder check.
        const Answer a = run_command("plan_budget", plan_args(5, 0, "cold", cold.native()));
        if (a.ok) return "planned for a read-only folder: " + a.json;
        return expect(
            answer(a).get<std::string>().starts_with(cold.native() + " is not writable: "), a.json);
      },
      true));
}

// Trashing a plan's items leaves each as its own trash entry that can be restored.
TEST(ApplyBudgetPlan, TrashEachRecordRestorably) {
  Sandbox s;
  const Shelf models = shelf(s);
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  CommandContext& context = session.context();
  auto run = [&](const char* name, const json& args) {
    return execute(*find_command(name), args, context);
  };
  // 100 KiB picks "pinned" and "older", in that order.
  const json plan = answer(run("plan_budget", plan_args(0, 100 * 1024, "trash", "")));
  const auto ids = ids_of(plan.at("items"));
  ASSERT_EQ(ids.size(), 2u) << plan.dump();
  // Pinned since the plan: stays.
  ASSERT_TRUE(run_command("pin_models", {{"modelIds", {ids[1]}}, {"pinned", true}}).ok);
  const Answer applied =
      run("apply_budget_plan",
          {{"planItems", ids}, {"target", "trash"}, {"coldDir", ""}, {"createSymlink", true}});
  ASSERT_TRUE(applied.ok) << applied.json;
  const json result = answer(applied);
  EXPECT_EQ(result.at("done"), json{ids[0]});
  // The pinned item is skipped with the reason "Pinned" alone, and nothing else is skipped.
  EXPECT_EQ(result.at("skipped"), (json{{{"modelId", ids[1]}, {"reason", "Pinned"}}}));
  EXPECT_GT(result.at("freedBytes").get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(models.oldest_pinned));
  EXPECT_TRUE(fs::exists(models.older));
  // One trashed model gives one trash entry. Restoring it brings the file back to its old path.
  const json trash = answer(run("scan_trash", json::object()));
  ASSERT_EQ(trash.size(), 1u);
  ASSERT_TRUE(run("restore_from_trash", {{"entryId", trash[0].at("id")}}).ok);
  EXPECT_TRUE(fs::exists(models.oldest_pinned));
}

// Cancel while a plan runs: the model under way finishes (a trash) or the
// next one is not started (a move), and the answer says which went and
// which stayed, each that stayed with the reason "Cancelled.".
TEST(ApplyBudgetPlan, CancelStopsAfterTheModelUnderWayAndSaysWhatWasDone) {
  Sandbox s;
  const Shelf models = shelf(s);
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  CommandContext& context = session.context();
  // 192 KiB takes three models: "pinned", "older" and "old". "linked" is kept for its link.
  const json plan = answer(
      execute(*find_command("plan_budget"), plan_args(0, 3 * 64 * 1024, "trash", ""), context));
  const auto ids = ids_of(plan.at("items"));
  ASSERT_EQ(ids.size(), 3u) << plan.dump();

  // The listener cancels as soon as a report says one item is done.
  WorkToken work;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  work.listen({[&](std::uint64_t done, std::uint64_t total) {
    heard.emplace_back(done, total);
    if (done >= 1) work.cancel();
  }});
  // A copy of the session's context that shares its trusted folders and last scan, but carries the
  // work token.
  CommandContext following{desktop, context.trusted, context.last_scan, &work};
  const Answer applied =
      execute(*find_command("apply_budget_plan"),
              {{"planItems", ids}, {"target", "trash"}, {"coldDir", ""}, {"createSymlink", true}},
              following);
  ASSERT_TRUE(applied.ok) << applied.json;
  const json result = answer(applied);
  EXPECT_EQ(result.at("done"), json{ids[0]});
  EXPECT_EQ(result.at("skipped"), (json{{{"modelId", ids[1]}, {"reason", "Cancelled."}},
                                        {{"modelId", ids[2]}, {"reason", "Cancelled."}}}));
  EXPECT_GT(result.at("freedBytes").get<std::uint64_t>(), 0u);
  // The last report is one item done of three; no report follows the cancel.
  EXPECT_EQ(heard.back(), (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
  EXPECT_FALSE(fs::exists(models.oldest_pinned));
  EXPECT_TRUE(fs::exists(models.older));
  EXPECT_TRUE(fs::exists(models.old));
  // Only the finished model reached the trash.
  EXPECT_EQ(answer(run_command("scan_trash")).size(), 1u);
}

// Cancelling when the second cold move is named leaves it and the third where they are. Only the
// first move is done and logged.
TEST(ApplyBudgetPlan, CancelBetweenColdMovesKeepsTheRestWhereTheyAre) {
  Sandbox s;
  const Shelf models = shelf(s);
  const fs::path cold = s.dir("cold");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        if (auto failed = mount_tmpfs(cold, "4m"); !failed.empty()) return failed;
        HeadlessDesktop desktop;
        CommandSession session(desktop);
        CommandContext& context = session.context();
        const json plan =
            answer(execute(*find_command("plan_budget"),
                           plan_args(0, 3 * 64 * 1024, "cold", cold.native()), context));
        const auto ids = ids_of(plan.at("items"));
        // 192 KiB takes three models, as in the trash case.
        if (ids.size() != 3) return "three models free 192K: " + plan.dump();
        // The folder is trusted before applying, so the move itself is not refused.
        if (auto added = context.trusted.add(cold); !added) return added.error().message;
        // Stopped as the second model ("older") is named: the first has moved.
        WorkToken work;
        // The progress callback does nothing. The second callback gets each item's name and
        // cancels once "older" is named.
        work.listen({[](std::uint64_t, std::uint64_t) {},
                     [&](std::string_view current) {
                       if (current.find("/older") != std::string_view::npos) work.cancel();
                     }});
        CommandContext following{desktop, context.trusted, context.last_scan, &work};
        const Answer applied = execute(*find_command("apply_budget_plan"),
                                       {{"planItems", ids},
                                        {"target", "cold"},
                                        {"coldDir", cold.native()},
                                        {"createSymlink", true}},
                                       following);
        if (!applied.ok) return "apply: " + applied.json;
        const json result = answer(applied);
        if (result.at("done") != json{ids[0]}) return "done: " + result.dump();
        if (result.at("skipped") != json{{{"modelId", ids[1]}, {"reason", "Cancelled."}},
                                         {{"modelId", ids[2]}, {"reason", "Cancelled."}}})
          return "skipped: " + result.dump();
        if (result.at("freedBytes").get<std::uint64_t>() == 0) return "freed nothing";
        if (!test::is_link(models.oldest_pinned)) return "no link left at the moved model";
        // Neither model after the cancel became a link.
        if (test::is_link(models.older) || test::is_link(models.old)) return "moved after Cancel";
        auto log = MoveLog::read();
        // Only the finished move is in the log.
        return expect(log && log->size() == 1, "the move log does not hold the one move");
      },
      true));
}

}  // namespace
}  // namespace corvane
