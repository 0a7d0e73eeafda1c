/*
 * Tests `find_duplicates`, which reads the files behind a scan's records and groups those with
 * equal bytes. It also lists files whose names claim a hash their bytes do not have, and reports
 * progress and cancellation through a `WorkToken`. `find_in_home` runs one full find against a
 * `HashCache` in the sandbox's ".corvane" folder, so a second call in the same test reuses hashes
 * stored by the first. Its listener keeps the total bytes the find announces it will read. Each
 * test holds a `SmallUnits` for its whole body and creates ".corvane" before any find.
 */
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

// `st_blocks` counts 512-byte units, so this is the space a copy occupies, which is what linking
// two copies frees.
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
  // The listener gets (done, total); only the last total reported is kept, and it stays 0 when
  // nothing needs reading.
  WorkToken work({[&](std::uint64_t, std::uint64_t total) { out.hashed_total = total; }});
  auto found = find_duplicates(run_scan(false), cache, &work);
  EXPECT_TRUE(found) << found.error().message;
  // On failure `find` stays empty, so the caller sees no groups after the failed expectation.
  if (found) out.find = std::move(*found);
  return out;
}

struct FindCase {
  const char* name;
  // Lays the home out; returns the copies expected in the one group, or
  // none for no group.
  std::function<std::vector<fs::path>(const Sandbox&)> lay_out;
  // Expected `already_linked` flag of the one group.
  bool already_linked = false;
  // How many copies' blocks linking frees.
  std::size_t freed_copies = 0;
};

class FindDuplicates : public ::testing::TestWithParam<FindCase> {};

// Paths are compared sorted because copy order is not checked here. Reclaimable is `freed_copies`
// times the blocks of one copy: three separate copies leave two to free, while copies already
// linked free none.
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
  // Every copy holds the same bytes, so the blocks of the first expected copy stand for each one.
  EXPECT_EQ(g.reclaimable, c.freed_copies * disk_bytes(expected[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FindDuplicates,
    ::testing::Values(FindCase{"one_file_in_three_stores",
                               [](const Sandbox& sb) {
                                 DuplicateHome h(sb);
                                 // DuplicateHome puts the same content in an Ollama blob, an LM
                                 // Studio file and a hub blob.
                                 return std::vector{h.ollama_blob, h.lmstudio_file, h.hub_blob};
                               },
                               false, 2},
                      FindCase{"equal_size_other_content",
                               [](const Sandbox& sb) {
                                 // Equal sizes but different bytes give no group, so grouping does
                                 // not stop at size.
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
                                 // `b` is a second name for `a`'s inode: one group, marked already
                                 // linked, with nothing to free.
                                 fs::create_hard_link(a, b);
                                 return std::vector{a, b};
                               },
                               true, 0},
                      FindCase{"smaller_than_a_unit",
                               [](const Sandbox& sb) {
                                 // Two 999-byte files with equal bytes still form no group while
                                 // `small` is held.
                                 sb.file(".lmstudio/models/pub/a/a.gguf", std::string(999, 'a'));
                                 sb.file(".lmstudio/models/pub/b/b.gguf", std::string(999, 'a'));
                                 return std::vector<fs::path>{};
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// The first copy kept is one whose name claims a hash, never the LM Studio file. Because names are
// only hints, the total read is 3 × the content size: each of the three copies is read in full.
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
  // Names are hints: every copy was read once.
  EXPECT_EQ(found.hashed_total, 3 * h.content.size());
}

TEST(FindDuplicatesCache, SecondFindReadsNothing) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  sb.file(".lmstudio/models/pub/a/a.gguf", test::content_of_size(5000, 'a'));
  sb.file(".lmstudio/models/pub/b/b.gguf", test::content_of_size(5000, 'a'));
  const Found first = find_in_home(sb);
  // Two 5000-byte files read in full: 10000 bytes.
  EXPECT_EQ(first.hashed_total, 10000u);
  ASSERT_EQ(first.find.groups.size(), 1u);
  const Found second = find_in_home(sb);
  // The second find gets both hashes from the cache and reads nothing, yet forms the same group.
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
  // A fixed modification time is set before the first find, so restoring the same value later
  // leaves only the change time different.
  test::set_mtime(b, 1'000'000, 7);
  const Found first = find_in_home(sb);
  ASSERT_EQ(first.find.groups.size(), 1u);
  ::usleep(20'000);  // so that the change time surely ticks
  {
    UniqueFd fd(::open(b.c_str(), O_WRONLY | O_CLOEXEC));
    // Overwrites the first byte with 'Z', so `b` no longer matches `a`.
    ASSERT_EQ(::pwrite(fd.get(), "Z", 1, 0), 1);
  }
  // Puts the old modification time back, so size and modification time look unchanged.
  test::set_mtime(b, 1'000'000, 7);
  const Found second = find_in_home(sb);
  // Only `b` is read again (5000 bytes); `a` comes from the cache, and the group is gone.
  EXPECT_EQ(second.hashed_total, 5000u);
  EXPECT_TRUE(second.find.groups.empty());
}

// Three 5000-byte files with different letters. The listener cancels as soon as any bytes are
// done, so the find fails with "Cancelled." after one file. A later find reads the other two
// (10000 bytes), showing that the finished hash was stored before stopping.
TEST(FindDuplicatesCancel, StopsAtTheNextReadAndKeepsFinishedHashes) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  for (const char* name : {"a", "b", "c"})
    sb.file(std::string(".lmstudio/models/pub/") + name + "/m.gguf",
            test::content_of_size(5000, name[0]));
  std::uint64_t done = 0;
  WorkToken work;
  // Here the listener is added after construction, because it needs `work` itself to call
  // `cancel`.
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

struct Claims {
  const char* name;
  // Lays the home out with the LM Studio file beside it; returns the file
  // whose name lies and the copies expected in the one group (none: no group).
  std::function<std::pair<fs::path, std::vector<fs::path>>(const Sandbox&, const fs::path& gguf,
                                                           const std::string& real)>
      lay_out;
  // Text `to_string` must give for the hash kind the lying name claims; "git-sha1" for the hub
  // case named by 40 characters.
  const char* claimed_hash = "sha256";
};

class FindDuplicatesClaims : public ::testing::TestWithParam<Claims> {};

// Groups are what the bytes say, found on the first look: a blob whose name
// claims the LM Studio file's hash but whose last byte is damaged is no copy
// of it, and one under a wrong name that holds its bytes is.
TEST_P(FindDuplicatesClaims, GroupByBytesAndListNamesThatLie) {
  Sandbox sb;
  SmallUnits small;
  fs::create_directories(sb.path(".corvane"));
  const std::string real = test::content_of_size(5000, 'a');
  const fs::path gguf = sb.file(".lmstudio/models/pub/a/a.gguf", real);
  // `liar` is the file whose name lies; `expected` lists the copies of the one group, or nothing
  // for no group.
  const auto [liar, expected] = GetParam().lay_out(sb, gguf, real);
  const Found found = find_in_home(sb);
  if (expected.empty()) {
    EXPECT_TRUE(found.find.groups.empty());
  } else {
    ASSERT_EQ(found.find.groups.size(), 1u);
    std::vector<std::string> paths;
    for (const auto& c : found.find.groups[0].copies) paths.push_back(c.path);
    std::vector<std::string> want(expected.begin(), expected.end());
    std::ranges::sort(paths);
    std::ranges::sort(want);
    EXPECT_EQ(paths, want);
    EXPECT_EQ(found.find.groups[0].sha256, test::sha256_of(real));
    // The blob whose name lies is not the copy kept.
    EXPECT_EQ(found.find.groups[0].copies.front().path, gguf.native());
  }
  ASSERT_EQ(found.find.misnamed.size(), 1u);
  const MisnamedFile& m = found.find.misnamed[0];
  EXPECT_EQ(m.path, liar.native());
  // The claimed hash is the filename after its first '-': "sha256-<hex>" gives the hex. A hub blob
  // name has no '-', so `find` returns npos, npos + 1 wraps to 0, and the whole name is the claim.
  EXPECT_EQ(m.claimed, liar.filename().native().substr(liar.filename().native().find('-') + 1));
  EXPECT_EQ(m.sha256, test::sha256_of(test::read_all(liar)));
  EXPECT_STREQ(to_string(m.claimed_kind), GetParam().claimed_hash);
  // A second look takes every hash from the cache, and finds the same.
  const Found again = find_in_home(sb);
  // A second find reads nothing and still reports the same lying name and group count.
  EXPECT_EQ(again.hashed_total, 0u);
  EXPECT_EQ(again.find.misnamed.size(), 1u);
  EXPECT_EQ(again.find.groups.size(), found.find.groups.size());
}

// Flips the lowest bit of the last byte: same size, different hash.
std::string damaged_last_byte(std::string bytes) {
  bytes.back() ^= 1;
  return bytes;
}

const std::string kHub = ".cache/huggingface/hub/models--pub--a";

INSTANTIATE_TEST_SUITE_P(
    Cases, FindDuplicatesClaims,
    ::testing::Values(Claims{"hub_blob_with_its_last_byte_damaged",
                             [](const Sandbox& sb, const fs::path&, const std::string& real) {
                               // The blob is named by the hash of `real` but holds damaged bytes,
                               // so it copies nothing and only its name is reported.
                               const std::string sha = test::sha256_of(real);
                               const fs::path blob =
                                   sb.file(kHub + "/blobs/" + sha, damaged_last_byte(real));
                               sb.link(kHub + "/snapshots/abc/a.gguf", "../../blobs/" + sha);
                               sb.file(kHub + "/refs/main", "abc");
                               return std::pair{blob, std::vector<fs::path>{}};
                             }},
                      Claims{"ollama_blob_under_a_wrong_name",
                             [](const Sandbox& sb, const fs::path& gguf, const std::string& real) {
                               // The store has an empty manifests folder, so no tag uses the blob.
                               sb.dir(".ollama/models/manifests");
                               // Named by the hash of the damaged bytes but holding `real`, so it
                               // groups with the LM Studio file and is still listed as misnamed.
                               const fs::path blob =
                                   sb.file(".ollama/models/blobs/sha256-" +
                                               test::sha256_of(damaged_last_byte(real)),
                                           real);
                               return std::pair{blob, std::vector<fs::path>{gguf, blob}};
                             }},
                      Claims{"hub_blob_under_a_wrong_git_id",
                             [](const Sandbox& sb, const fs::path& gguf, const std::string& real) {
                               // A 40-character blob name, so its claim is read as a git-sha1 id
                               // that the bytes do not match.
                               const std::string id(40, 'c');
                               const fs::path blob = sb.file(kHub + "/blobs/" + id, real);
                               sb.link(kHub + "/snapshots/abc/a.gguf", "../../blobs/" + id);
                               sb.file(kHub + "/refs/main", "abc");
                               return std::pair{blob, std::vector<fs::path>{gguf, blob}};
                             },
                             "git-sha1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
