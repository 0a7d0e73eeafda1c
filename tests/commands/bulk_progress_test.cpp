// Bulk trash commands with someone following their progress: they report how
// far they got and stop between groups when asked to.
#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// reports holds each (done, total) pair in the order heard. stop_after_first_group makes the
// listener cancel once the first group is done.
struct Heard {
  std::vector<std::pair<std::size_t, std::size_t>> reports;
  bool stop_after_first_group = false;
};

// Runs one command with a fresh desktop, trusted list and token, and no kept scan. Every call is
// expected to answer ok.
json run_with_progress(const char* command, const json& args, Heard& heard) {
  HeadlessDesktop desktop;
  TrustedMoveDestinations trusted;
  WorkToken work;
  work.listen({[&](std::uint64_t done, std::uint64_t total) {
    heard.reports.emplace_back(done, total);
    // The first report is (0, total), before any group, so the second report marks the end of the
    // first group.
    if (heard.stop_after_first_group && heard.reports.size() >= 2) work.cancel();
  }});
  CommandContext context{desktop, trusted, nullptr, &work};
  Answer answer = execute(*find_command(command), args, context);
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

// Ids like "gone-0" match no trash entry, so every item fails and no real file is touched.
std::vector<std::string> unknown_ids(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back("gone-" + std::to_string(i));
  return ids;
}

// Each parameterized test gets its own sandbox for the commands to run in.
class BulkProgress : public ::testing::TestWithParam<const char*> {
 protected:
  test::Sandbox sandbox;
};

// 45 items give a first report of (0, 45) and a last of (45, 45). Every report in between is
// further along than the one before.
TEST_P(BulkProgress, ReportsEveryGroupUpToTheWhole) {
  Heard heard;
  json answer = run_with_progress(GetParam(), {{"entryIds", unknown_ids(45)}}, heard);
  EXPECT_EQ(answer["failed"].size(), 45u);
  ASSERT_GE(heard.reports.size(), 3u);
  EXPECT_EQ(heard.reports.front(), (std::pair<std::size_t, std::size_t>{0, 45}));
  EXPECT_EQ(heard.reports.back(), (std::pair<std::size_t, std::size_t>{45, 45}));
  for (std::size_t i = 1; i < heard.reports.size(); ++i)
    EXPECT_GT(heard.reports[i].first, heard.reports[i - 1].first);
}

TEST_P(BulkProgress, StopsAfterTheGroupUnderWayWhenCancelled) {
  Heard heard;
  heard.stop_after_first_group = true;
  // In groups of 5, cancelling at the first group's report leaves exactly 5 items answered.
  json answer = run_with_progress(GetParam(), {{"entryIds", unknown_ids(100)}}, heard);
  // 100 items go in groups of 5: one group is done, nothing after it.
  EXPECT_EQ(answer["done"].size() + answer["failed"].size(), 5u);
  EXPECT_EQ(heard.reports.back(), (std::pair<std::size_t, std::size_t>{5, 100}));
}

// Both bulk trash commands must report progress and stop in the same way.
INSTANTIATE_TEST_SUITE_P(Commands, BulkProgress,
                         ::testing::Values("restore_many_from_trash", "delete_many_permanently"));

// Without a work token, the command still answers every item.
TEST(BulkProgressWithoutListener, AnswersAsOneGroup) {
  test::Sandbox sandbox;
  HeadlessDesktop desktop;
  TrustedMoveDestinations trusted;
  CommandContext context{desktop, trusted};
  Answer answer =
      execute(*find_command("restore_many_from_trash"), {{"entryIds", unknown_ids(3)}}, context);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(json::parse(answer.json)["failed"].size(), 3u);
}

}  // namespace
}  // namespace corvane
