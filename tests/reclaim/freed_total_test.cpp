#include "reclaim/freed_total.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/kept_aside.hpp"
#include "reclaim/trash_log.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

std::uint64_t device_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// A logged move of one path whose copy is on `copy_device`.
MoveLogEntry moved(std::string id, std::uint64_t size, const fs::path& from,
                   std::uint64_t copy_device) {
  MoveLogEntry entry{id, "model-" + id, "Model " + id, "Custom", size, 1'700'000'000, {}};
  entry.paths.push_back(
      {from.native(), "/elsewhere/" + id, true, copy_device, 7, from.parent_path().native()});
  return entry;
}

TEST(FreedTotal, NothingLoggedIsNothingFreed) {
  Sandbox s;
  auto total = freed_total();
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(total->total(), 0u);
}

std::uint64_t blocks_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Trashed models count what they take on disk while they are in the trash (a
// sparse file's size is no such figure); a restore takes it off again.
TEST(FreedTotal, TrashCountsItsBlocksUntilRestored) {
  Sandbox s;
  const fs::path a = s.file("models/a.gguf", test::content_of_size(3'000'000, 'a'));
  const fs::path b = s.sparse("models/b.gguf", 5'000'000'000);
  const std::uint64_t a_blocks = blocks_of(a);
  ASSERT_GT(a_blocks, 0u);
  std::vector<std::string> ids;
  auto results = trash_models({{"a", "a", 3'000'000, "Custom", {a.native()}},
                               {"b", "b", 5'000'000'000, "Custom", {b.native()}}},
                              &ids);
  ASSERT_EQ(ids.size(), 2u);
  auto total = freed_total();
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(total->trashed_bytes, a_blocks);
  EXPECT_EQ(total->total(), a_blocks);

  ASSERT_TRUE(restore_trash_entry(ids[0]));
  total = freed_total();
  ASSERT_TRUE(total);
  EXPECT_EQ(total->total(), 0u);
}

// An entry written before the log kept what its items took on disk counts its size.
TEST(FreedTotal, AnOlderEntryCountsItsSize) {
  Sandbox s;
  const fs::path a = s.file("models/a.gguf", test::content_of_size(3'000'000, 'a'));
  std::vector<std::string> ids;
  trash_models({{"a", "a", 3'000'000, "Custom", {a.native()}}}, &ids);
  ASSERT_EQ(ids.size(), 1u);
  const fs::path log = s.path(".corvane/trash_log.json");
  std::string text = test::read_all(log);
  const auto at = text.find(",\n    \"diskBytes\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, text.find('\n', at + 2) - at);
  s.file(".corvane/trash_log.json", text);
  auto total = freed_total();
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(total->total(), 3'000'000u);
}

// A move counts only when its copy left the disk of the folder it came from.
TEST(FreedTotal, MovesCountWhatLeftTheirDisk) {
  Sandbox s;
  const fs::path from = s.dir("models") / "x.gguf";
  const std::uint64_t here = device_of(s.path("models"));
  auto log = MoveLog::open();
  ASSERT_TRUE(log);
  log->entries() = {moved("far", 4'000'000, from, here + 1), moved("near", 9'000'000, from, here)};
  ASSERT_TRUE(log->save());
  EXPECT_TRUE(moved_off_its_disk(log->entries()[0]));
  EXPECT_FALSE(moved_off_its_disk(log->entries()[1]));

  auto total = freed_total();
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(total->moved_bytes, 4'000'000u);
  EXPECT_EQ(total->total(), 4'000'000u);
}

// A log that cannot be read gives no figure rather than a smaller one.
TEST(FreedTotal, AnUnreadableLogIsAnError) {
  for (const char* name : {kTrashLogName, kMoveLogName}) {
    SCOPED_TRACE(name);
    Sandbox s;
    s.file(std::string(".corvane/") + name, "{ not a log");
    EXPECT_FALSE(freed_total());
  }
}

}  // namespace
}  // namespace corvane
