// A long scan tells how many folders its walks entered and which scanner
// walked last; a scan that nobody follows counts nothing.
#include <gtest/gtest.h>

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
  ScanProgress progress;
  progress.delay = std::chrono::milliseconds(0);
  progress.every = std::chrono::milliseconds(1);
  progress.report = [&heard](std::uint64_t folders, std::string_view scanner) {
    std::lock_guard lock(heard.mutex);
    heard.reports.emplace_back(folders, std::string(scanner));
    heard.changed.notify_all();
  };
  const Scanner scanners[] = {{"idle", idle_scanner}, {"walker", walking_scanner}};
  run_scan_with(Folders{}, scanners, nullptr, false, LooseRun::After, &progress);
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
