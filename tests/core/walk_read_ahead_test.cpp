// Walks that ask for the status of every file have them read ahead by helper
// threads of the walk; what the walk yields must not change.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/walk.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

constexpr int kFolders = 4, kFilesPerFolder = 600;

// Folders of many files, each with its own size and time.
std::map<std::string, std::pair<std::uint64_t, std::int64_t>> make_tree(const Sandbox& sb) {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> expected;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const std::string rel = "r/d" + std::to_string(f) + "/file-" + std::to_string(i) + ".bin";
      const std::uint64_t size = 1'000'000ULL * f + 7ULL * i;
      const std::int64_t mtime = 1'600'000'000 + f * 10'000 + i;
      auto path = sb.sparse(rel, size);
      test::set_mtime(path, mtime);
      expected[path.string()] = {size, mtime};
    }
    auto inner = sb.file("r/d" + std::to_string(f) + "/sub/inner.txt", "x");
    test::set_mtime(inner, 1'500'000'000);
    expected[inner.string()] = {1, 1'500'000'000};
  }
  return expected;
}

struct Seen {
  std::string path;
  int depth;
  FileType type;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(const fs::path& root, bool ask_status,
                       std::map<std::string, std::pair<std::uint64_t, std::int64_t>>* statuses) {
  std::vector<Seen> seen;
  Walker w(root, {.read_ahead = ask_status});
  while (auto* e = w.next()) {
    seen.push_back({e->path(), e->depth(), e->type()});
    if (!ask_status || !e->is_file()) continue;
    auto st = e->status();
    EXPECT_TRUE(st.has_value()) << e->path();
    if (st && statuses)
      (*statuses)[e->path()] = {static_cast<std::uint64_t>(st->st_size), st->st_mtim.tv_sec};
  }
  return seen;
}

TEST(WalkReadAhead, StatusesAreThoseOfEachFileWhenEveryFileIsAsked) {
  Sandbox sb;
  auto expected = make_tree(sb);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::pair<std::uint64_t, std::int64_t>> statuses;
    walk(sb.path("r"), true, &statuses);
    EXPECT_EQ(statuses, expected);
  }
}

TEST(WalkReadAhead, TheWalkYieldsTheSameEntriesWhetherOrNotStatusesAreAsked) {
  Sandbox sb;
  make_tree(sb);
  auto plain = walk(sb.path("r"), false, nullptr);
  walk(sb.path("r"), true, nullptr);
  auto asked = walk(sb.path("r"), true, nullptr);
  EXPECT_EQ(asked, plain);
  // The root, and per folder: itself, its files, "sub" and the file in it.
  EXPECT_EQ(plain.size(), 1u + kFolders * (kFilesPerFolder + 3));
}

TEST(WalkReadAhead, StoppingAWalkEarlyWhileStatusesAreReadAheadIsSafe) {
  Sandbox sb;
  make_tree(sb);
  walk(sb.path("r"), true, nullptr);
  for (int stop_after = 1; stop_after < 2000; stop_after += 97) {
    Walker w(sb.path("r"), {.read_ahead = true});
    int files = 0;
    while (auto* e = w.next()) {
      if (!e->is_file()) continue;
      ASSERT_TRUE(e->status().has_value());
      if (++files == stop_after) break;
    }
  }
}

TEST(WalkReadAhead, RunsOnlyForTheWalksThatAskForIt) {
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP()
        << "statuses are read ahead only with two processors or more; this machine has one";
  Sandbox sb;
  make_tree(sb);
  for (bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead);
    Walker w(sb.path("r"), {.read_ahead = read_ahead});
    std::size_t files = 0;
    while (auto* e = w.next()) {
      if (!e->is_file()) continue;
      ASSERT_TRUE(e->status().has_value());
      ++files;
    }
    EXPECT_EQ(files, kFolders * (kFilesPerFolder + 1u));
    // Each folder's files fit a batch or two; the inner folders are too small for one.
    if (read_ahead) {
      EXPECT_GE(w.read_ahead_batches(), static_cast<std::uint64_t>(kFolders));
    } else {
      EXPECT_EQ(w.read_ahead_batches(), 0u);
    }
  }
}

// Whether a removed file's status was read by a helper or by the walking
// thread is a race; either way a failure carries the system's error.
TEST(WalkReadAhead, AFileRemovedDuringTheWalkFailsWithTheSystemError) {
  Sandbox sb;
  make_tree(sb);
  Walker w(sb.path("r"), {.read_ahead = true});
  bool removed = false;
  int failures = 0;
  while (auto* e = w.next()) {
    if (!e->is_file()) continue;
    if (!removed) {
      // Listed already: remove every file before asking for any status.
      removed = true;
      fs::remove_all(sb.path("r"));
    }
    auto st = e->status();
    if (st) continue;  // read before it was removed
    ++failures;
    EXPECT_EQ(st.error().message,
              "IO error for operation on " + e->path() + ": " + std::strerror(ENOENT));
  }
  EXPECT_TRUE(removed);
  RecordProperty("failures", failures);
}

}  // namespace
}  // namespace corvane
