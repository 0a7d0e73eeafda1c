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

// Trashed models count their size while they are in the trash; a restore
// takes it off again.
TEST(FreedTotal, TrashCountsUntilRestored) {
  Sandbox s;
  const fs::path a = s.sparse("models/a.gguf", 3'000'000);
  const fs::path b = s.sparse("models/b.gguf", 5'000'000);
  std::vector<std::string> ids;
  auto results = trash_models({{"a", "a", 3'000'000, "Custom", {a.native()}},
                               {"b", "b", 5'000'000, "Custom", {b.native()}}},
                              &ids);
  ASSERT_EQ(ids.size(), 2u);
  auto total = freed_total();
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(total->trashed_bytes, 8'000'000u);
  EXPECT_EQ(total->total(), 8'000'000u);

  ASSERT_TRUE(restore_trash_entry(ids[0]));
  total = freed_total();
  ASSERT_TRUE(total);
  EXPECT_EQ(total->total(), 5'000'000u);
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
