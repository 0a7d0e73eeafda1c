// A long scan tells how many folders its walks entered and which scanner
// walked last; a scan that nobody follows counts nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/scan.hpp"
#include "core/walk.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// What the scan reported, for a scanner that waits for it.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::string>> reports;
};
Heard* g_heard = nullptr;
fs::path g_tree;

void walk_all(const fs::path& root) {
  Walker walk(root);
  while (walk.next()) {
  }
}

// Walks the tree (root and four folders), then stays until the scan has said so.
ScannerOutput walking_scanner(const Folders&) {
  walk_all(g_tree);
  std::unique_lock lock(g_heard->mutex);
  g_heard->changed.wait_for(lock, std::chrono::seconds(60), [] {
    return !g_heard->reports.empty() && g_heard->reports.back().first >= 5;
  });
  return {};
}

ScannerOutput idle_scanner(const Folders&) {
  return {};
}

TEST(ScanProgress, ReportsTheFoldersWalkedAndWhoWalkedLast) {
  test::Sandbox sandbox;
  g_tree = sandbox.path("tree");
  for (const char* folder : {"a/b", "a/c", "d"}) fs::create_directories(g_tree / folder);
  Heard heard;
  g_heard = &heard;
  std::string current;
  WorkToken work({[&heard, &current](std::uint64_t folders, std::uint64_t total) {
                    EXPECT_EQ(total, 0u);  // folders have no known end
                    std::lock_guard lock(heard.mutex);
                    heard.reports.emplace_back(folders, current);
                    heard.changed.notify_all();
                  },
                  [&current](std::string_view scanner) { current = scanner; }});
  const Scanner scanners[] = {{"idle", idle_scanner}, {"walker", walking_scanner}};
  run_scan_with(Folders{}, scanners, nullptr, false, LooseRun::After, &work,
                {std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
  g_heard = nullptr;
  ASSERT_FALSE(heard.reports.empty());
  EXPECT_EQ(heard.reports.back(), (std::pair<std::uint64_t, std::string>{5, "walker"}));
  for (std::size_t i = 1; i < heard.reports.size(); ++i)
    EXPECT_LE(heard.reports[i - 1].first, heard.reports[i].first);
}

TEST(ScanProgress, WalksCountOnlyWhileATallyIsSet) {
  test::Sandbox sandbox;
  const fs::path tree = sandbox.path("tree");
  for (const char* folder : {"x/y/z", "w"}) fs::create_directories(tree / folder);
  WalkTally tally;
  walk_all(tree);
  {
    WalkTallyScope scope(&tally, 3);
    walk_all(tree);
    {
      WalkTallyScope inner(nullptr, -1);
      walk_all(tree);
    }
  }
  walk_all(tree);
  EXPECT_EQ(tally.folders.load(), 5u);
  EXPECT_EQ(tally.last_walker.load(), 3);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

WorkToken* g_work = nullptr;
std::atomic<int> g_entries{0};

// Walks a tree of many folders, stopping the scan's token after its third
// entry, and counts what the walk still gives.
ScannerOutput stopping_scanner(const Folders&) {
  Walker walk(g_tree);
  while (walk.next())
    if (++g_entries == 3) g_work->cancel();
  return {};
}

TEST(ScanCancel, EndsEveryWalkOfTheScanAtOnce) {
  test::Sandbox sandbox;
  g_tree = sandbox.path("tree");
  for (int i = 0; i < 50; ++i) fs::create_directories(g_tree / std::to_string(i) / "x");
  WorkToken work;
  g_work = &work;
  g_entries = 0;
  const Scanner scanners[] = {{"stopping", stopping_scanner}};
  run_scan_with(Folders{}, scanners, nullptr, false, LooseRun::After, &work);
  EXPECT_TRUE(work.cancelled());
  EXPECT_EQ(g_entries.load(), 3);
  // A walk outside any scan is not stopped by it.
  Walker walk(g_tree);
  int all = 0;
  while (walk.next()) ++all;
  EXPECT_EQ(all, 101);
  g_work = nullptr;
}

TEST(WorkToken, CountsWhatItIsToldAndAPartStopsWithTheWhole) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
  WorkToken whole(
      {[&](std::uint64_t done, std::uint64_t total) { heard.emplace_back(done, total); }});
  whole.start(10);
  whole.advance(3);
  whole.advance(4);
  EXPECT_EQ(whole.done(), 7u);
  EXPECT_EQ(whole.total(), 10u);
  EXPECT_EQ(heard,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 10}, {3, 10}, {7, 10}}));
  WorkToken part({}, &whole);
  EXPECT_FALSE(part.cancelled());
  whole.cancel();
  EXPECT_TRUE(part.cancelled());
  EXPECT_TRUE(stopped(&part));
  EXPECT_FALSE(stopped(nullptr));
}

}  // namespace
}  // namespace corvane
