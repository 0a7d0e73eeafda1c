#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/fd.hpp"
#include "scanners/duplicates.hpp"
#include "scanners/scanners.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::DuplicateHome;
using test::Sandbox;
using test::SmallUnits;
namespace fs = std::filesystem;

std::uint64_t disk_bytes(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

struct Found {
  DuplicateFind find;
  std::uint64_t hashed_total = 0;  // bytes the find said it would read
};

Found find_in_home(const Sandbox& sb) {
  HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
  Found out;
  WorkToken work({[&](std::uint64_t, std::uint64_t total) { out.hashed_total = total; }});
  auto found = find_duplicates(run_scan(false), cache, &work);
  EXPECT_TRUE(found) << found.error().message;
  if (found) out.find = std::move(*found);
  return out;
}

struct FindCase {
  const char* name;
  // Lays the home out; returns the copies expected in the one group, or
  // none for no group.
  std::function<std::vector<fs::path>(const Sandbox&)> lay_out;
  bool already_linked = false;
  // How many copies' blocks linking frees.
  std::size_t freed_copies = 0;
};

class FindDuplicates : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDuplicates, GroupsIdenticalFilesAcrossStores) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  const FindCase& c = GetParam();
  const std::vector<fs::path> expected = c.lay_out(sb);
  const Found found = find_in_home(sb);
  if (expected.empty()) {
    EXPECT_TRUE(found.find.groups.empty());
    return;
  }
  ASSERT_EQ(found.find.groups.size(), 1u);
  const DuplicateGroup& g = found.find.groups[0];
  std::vector<std::string> paths;
  for (const auto& copy : g.copies) paths.push_back(copy.path);
  std::vector<std::string> want;
  for (const auto& p : expected) want.push_back(p.native());
  std::ranges::sort(paths);
  std::ranges::sort(want);
  EXPECT_EQ(paths, want);
  EXPECT_EQ(g.already_linked, c.already_linked);
  EXPECT_TRUE(g.same_file_system);
  EXPECT_EQ(g.reclaimable, c.freed_copies * disk_bytes(expected[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FindDuplicates,
    ::testing::Values(FindCase{"one_file_in_three_stores",
                               [](const Sandbox& sb) {
                                 DuplicateHome h(sb);
                                 return std::vector{h.ollama_blob, h.lmstudio_file, h.hub_blob};
                               },
                               false, 2},
                      FindCase{"equal_size_other_content",
                               [](const Sandbox& sb) {
                                 sb.file(".lmstudio/models/pub/a/a.gguf",
                                         test::content_of_size(5000, 'a'));
                                 sb.file(".lmstudio/models/pub/b/b.gguf",
                                         test::content_of_size(5000, 'b'));
                                 return std::vector<fs::path>{};
                               }},
                      FindCase{"already_hard_linked",
                               [](const Sandbox& sb) {
                                 const fs::path a = sb.file(".lmstudio/models/pub/a/a.gguf",
                                                            test::content_of_size(5000, 'a'));
                                 const fs::path b = sb.dir(".lmstudio/models/pub/b") / "b.gguf";
                                 fs::create_hard_link(a, b);
                                 return std::vector{a, b};
                               },
                               true, 0},
                      FindCase{"smaller_than_a_unit",
                               [](const Sandbox& sb) {
                                 sb.file(".lmstudio/models/pub/a/a.gguf", std::string(999, 'a'));
                                 sb.file(".lmstudio/models/pub/b/b.gguf", std::string(999, 'a'));
                                 return std::vector<fs::path>{};
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindDuplicatesKept, KeepsAStoreBlobFirst) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  DuplicateHome h(sb);
  const Found found = find_in_home(sb);
  ASSERT_EQ(found.find.groups.size(), 1u);
  const DuplicateGroup& g = found.find.groups[0];
  EXPECT_EQ(g.sha256, h.sha);
  EXPECT_TRUE(g.copies.front().claimed);
  EXPECT_NE(g.copies.front().source, ModelSource::LmStudio);
  // Only the file whose name claims nothing was read.
  EXPECT_EQ(found.hashed_total, h.content.size());
}

TEST(FindDuplicatesCache, SecondFindReadsNothing) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  sb.file(".lmstudio/models/pub/a/a.gguf", test::content_of_size(5000, 'a'));
  sb.file(".lmstudio/models/pub/b/b.gguf", test::content_of_size(5000, 'a'));
  const Found first = find_in_home(sb);
  EXPECT_EQ(first.hashed_total, 10000u);
  ASSERT_EQ(first.find.groups.size(), 1u);
  const Found second = find_in_home(sb);
  EXPECT_EQ(second.hashed_total, 0u);
  ASSERT_EQ(second.find.groups.size(), 1u);
  EXPECT_EQ(second.find.groups[0].sha256, first.find.groups[0].sha256);
}

// A copy rewritten with its modification time put back (`touch -d`) is read
// again: its change time moved, and the cache knows hashes by it too.
TEST(FindDuplicatesCache, ARewriteWithItsTimePutBackIsReadAgain) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  sb.file(".lmstudio/models/pub/a/a.gguf", test::content_of_size(5000, 'a'));
  const fs::path b = sb.file(".lmstudio/models/pub/b/b.gguf", test::content_of_size(5000, 'a'));
  test::set_mtime(b, 1'000'000, 7);
  const Found first = find_in_home(sb);
  ASSERT_EQ(first.find.groups.size(), 1u);
  ::usleep(20'000);  // so that the change time surely ticks
  {
    UniqueFd fd(::open(b.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "Z", 1, 0), 1);
  }
  test::set_mtime(b, 1'000'000, 7);
  const Found second = find_in_home(sb);
  EXPECT_EQ(second.hashed_total, 5000u);
  EXPECT_TRUE(second.find.groups.empty());
}

TEST(FindDuplicatesCancel, StopsAtTheNextReadAndKeepsFinishedHashes) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  for (const char* name : {"a", "b", "c"})
    sb.file(std::string(".lmstudio/models/pub/") + name + "/m.gguf",
            test::content_of_size(5000, name[0]));
  std::uint64_t done = 0;
  WorkToken work;
  work.listen({[&](std::uint64_t d, std::uint64_t) {
    done = d;
    if (done > 0) work.cancel();
  }});
  HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
  auto stopped = find_duplicates(run_scan(false), cache, &work);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Cancelled.");
  EXPECT_EQ(done, 5000u);  // one file hashed, then stopped
  const Found again = find_in_home(sb);
  EXPECT_EQ(again.hashed_total, 10000u);  // the finished one came from the cache
}

TEST(FindDuplicatesClaims, AFalseNameIsReportedOnceRead) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  const std::string real = test::content_of_size(5000, 'a');
  const std::string other = test::content_of_size(5000, 'z');
  const std::string sha = test::sha256_of(real);
  sb.dir(".ollama/models/manifests");
  const fs::path blob = sb.file(".ollama/models/blobs/sha256-" + sha, other);
  sb.file(".lmstudio/models/pub/a/a.gguf", real);
  // The name is believed until the file is read: one group, by its claim.
  const Found first = find_in_home(sb);
  ASSERT_EQ(first.find.groups.size(), 1u);
  EXPECT_TRUE(first.find.groups[0].claimed_only);
  EXPECT_TRUE(first.find.misnamed.empty());
  // Once its true hash is known, the blob is reported and grouped by it.
  {
    HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
    Sha256Reader reader;
    auto hashed = reader.hash_path(blob);
    ASSERT_TRUE(hashed);
    cache.store(hashed->identity, hashed->sha256);
  }
  const Found second = find_in_home(sb);
  EXPECT_TRUE(second.find.groups.empty());
  ASSERT_EQ(second.find.misnamed.size(), 1u);
  EXPECT_EQ(second.find.misnamed[0].path, blob.native());
  EXPECT_EQ(second.find.misnamed[0].claimed, sha);
  EXPECT_EQ(second.find.misnamed[0].sha256, test::sha256_of(other));
}

}  // namespace
}  // namespace corvane
