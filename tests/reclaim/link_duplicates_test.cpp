#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/fd.hpp"
#include "reclaim/link_duplicates.hpp"
#include "scanners/scanners.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::DuplicateHome;
using test::Sandbox;
using test::SmallUnits;
namespace fs = std::filesystem;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What linking the one group of the home reports; the test's ops act on the way.
struct Linked {
  DuplicateGroup group;
  LinkReport report;
};

class TestOps : public LinkOps {
 public:
  std::function<void()> hashed;
  std::function<int(const fs::path&, const fs::path&)> renaming;
  bool reflinks = true;
  void after_hashing() override {
    if (hashed) hashed();
  }
  int before_rename(const fs::path& temp, const fs::path& copy) override {
    return renaming ? renaming(temp, copy) : 0;
  }
  bool try_reflink() const override { return reflinks; }
};

std::optional<DuplicateGroup> the_group(const Sandbox& sb) {
  HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
  auto found = find_duplicates(run_scan(false), cache);
  EXPECT_TRUE(found);
  if (!found || found->groups.size() != 1) return std::nullopt;
  return found->groups[0];
}

LinkReport link(const Sandbox& sb, const DuplicateGroup& group, LinkOps& ops) {
  HashCache cache(sb.path(".corvane/hash_cache.sqlite"));
  LinkReport report;
  EXPECT_TRUE(link_group(group, cache, {}, ops, report));
  return report;
}

// No temporary name is left in any folder of the home.
void expect_no_leftovers(const Sandbox& sb) {
  for (const auto& e : fs::recursive_directory_iterator(sb.home()))
    EXPECT_FALSE(e.path().filename().native().starts_with(".corvane-link-")) << e.path();
}

bool clones_work_in(const fs::path& folder) {
  const fs::path a = folder / "clone-probe-a", b = folder / "clone-probe-b";
  UniqueFd in(::open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd out(::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const bool works = in && out && ::write(in.get(), "x", 1) == 1 && ::fsync(in.get()) == 0 &&
                     ::ioctl(out.get(), FICLONE, in.get()) == 0;
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return works;
}

class LinkDuplicates : public ::testing::Test {
 protected:
  LinkDuplicates() { fs::create_directories(sb.path(".corvane")); }
  Sandbox sb;
  SmallUnits small;
};

TEST_F(LinkDuplicates, ClonesWhereTheFileSystemCanElseHardLinks) {
  DuplicateHome h(sb);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  const fs::path kept = group->copies.front().path;
  TestOps ops;
  const LinkReport report = link(sb, *group, ops);
  EXPECT_EQ(report.linked.size(), 2u);
  EXPECT_TRUE(report.skipped.empty());
  const bool clones = clones_work_in(sb.home());
  EXPECT_EQ(report.reflinks, clones ? 2u : 0u);
  EXPECT_EQ(report.hard_links, clones ? 0u : 2u);
  for (const fs::path& p : {h.ollama_blob, h.lmstudio_file, h.hub_blob}) {
    EXPECT_EQ(test::read_all(p), h.content) << p;
    EXPECT_EQ(status_of(p).st_ino == status_of(kept).st_ino, !clones || p == kept) << p;
  }
  EXPECT_EQ(report.freed_bytes, 2 * static_cast<std::uint64_t>(status_of(kept).st_blocks) * 512);
  expect_no_leftovers(sb);
}

TEST_F(LinkDuplicates, HardLinksWhenClonesAreNotTried) {
  DuplicateHome h(sb);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  TestOps ops;
  ops.reflinks = false;
  const LinkReport report = link(sb, *group, ops);
  EXPECT_EQ(report.hard_links, 2u);
  EXPECT_EQ(status_of(h.ollama_blob).st_ino, status_of(h.hub_blob).st_ino);
  EXPECT_EQ(status_of(h.lmstudio_file).st_ino, status_of(h.hub_blob).st_ino);
  // Linked now: a second find has nothing to win.
  auto again = the_group(sb);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_linked);
  EXPECT_EQ(again->reclaimable, 0u);
}

struct Interference {
  const char* name;
  // Acts on the copy that is not kept, through the ops; returns the reason
  // expected for it.
  std::function<std::string(TestOps&, const fs::path& victim)> act;
};

class LinkInterference : public ::testing::TestWithParam<Interference> {
 protected:
  LinkInterference() { fs::create_directories(sb.path(".corvane")); }
  Sandbox sb;
  SmallUnits small;
};

// Whatever goes wrong with one copy, it is left exactly as it was and no
// temporary name stays behind.
TEST_P(LinkInterference, LeavesTheCopyAsItWas) {
  DuplicateHome h(sb);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  const fs::path victim = h.lmstudio_file;
  ASSERT_NE(group->copies.front().path, victim.native());
  TestOps ops;
  ops.reflinks = false;
  const std::string reason = GetParam().act(ops, victim);
  const struct stat before = status_of(victim);
  const LinkReport report = link(sb, *group, ops);
  const auto skipped = std::ranges::find(report.skipped, victim.native(), &SkippedCopy::path);
  ASSERT_NE(skipped, report.skipped.end());
  EXPECT_TRUE(skipped->reason.starts_with(reason)) << skipped->reason;
  EXPECT_EQ(std::ranges::count(report.linked, victim.native()), 0);
  const struct stat after = status_of(victim);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  expect_no_leftovers(sb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkInterference,
    ::testing::Values(Interference{"failure_between_link_and_rename",
                                   [](TestOps& ops, const fs::path& victim) {
                                     ops.renaming = [victim](const fs::path&,
                                                             const fs::path& copy) {
                                       return copy == victim ? EIO : 0;
                                     };
                                     return std::string("Could not be linked: ");
                                   }},
                      Interference{"changed_after_hashing",
                                   [](TestOps& ops, const fs::path& victim) {
                                     ops.hashed = [victim] {
                                       UniqueFd fd(::open(victim.c_str(), O_WRONLY | O_CLOEXEC));
                                       ASSERT_EQ(::pwrite(fd.get(), "Z", 1, 0), 1);
                                       // Whatever the clock's granularity, the time moves too.
                                       test::set_mtime(victim, 2'000'000);
                                     };
                                     return std::string(kChangedText);
                                   }},
                      Interference{"open_for_writing",
                                   [](TestOps& ops, const fs::path& victim) {
                                     // Held open by this process until the link is done.
                                     auto writer = std::make_shared<UniqueFd>(
                                         ::open(victim.c_str(), O_WRONLY | O_CLOEXEC));
                                     ops.hashed = [writer] {};
                                     return std::string(kOpenText);
                                   }},
                      Interference{"changed_after_the_find",
                                   [](TestOps&, const fs::path& victim) {
                                     test::set_mtime(victim, 1'000'000);
                                     return std::string(kChangedText);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkDuplicates, EveryCopyIntactWhenEachRenameFails) {
  DuplicateHome h(sb);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  TestOps ops;
  ops.renaming = [](const fs::path&, const fs::path&) { return EIO; };
  std::vector<ino_t> inodes;
  for (const fs::path& p : {h.ollama_blob, h.lmstudio_file, h.hub_blob})
    inodes.push_back(status_of(p).st_ino);
  const LinkReport report = link(sb, *group, ops);
  EXPECT_TRUE(report.linked.empty());
  EXPECT_EQ(report.freed_bytes, 0u);
  std::size_t i = 0;
  for (const fs::path& p : {h.ollama_blob, h.lmstudio_file, h.hub_blob}) {
    EXPECT_EQ(status_of(p).st_ino, inodes[i++]);
    EXPECT_EQ(test::read_all(p), h.content);
  }
  expect_no_leftovers(sb);
}

TEST_F(LinkDuplicates, NeverLinksABlobWhoseNameLies) {
  const std::string real = test::content_of_size(5000, 'a');
  const std::string other = test::content_of_size(5000, 'z');
  const std::string sha = test::sha256_of(real);
  sb.dir(".ollama/models/manifests");
  const fs::path blob = sb.file(".ollama/models/blobs/sha256-" + sha, other);
  const fs::path gguf = sb.file(".lmstudio/models/pub/a/a.gguf", real);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  TestOps ops;
  const LinkReport report = link(sb, *group, ops);
  EXPECT_TRUE(report.linked.empty());
  const auto skipped = std::ranges::find(report.skipped, blob.native(), &SkippedCopy::path);
  ASSERT_NE(skipped, report.skipped.end());
  EXPECT_EQ(skipped->reason, kMisnamedText);
  EXPECT_EQ(test::read_all(blob), other);
  EXPECT_EQ(test::read_all(gguf), real);
  EXPECT_NE(status_of(blob).st_ino, status_of(gguf).st_ino);
}

TEST_F(LinkDuplicates, CopiesOnAnotherFileSystemAreReportedNotTouched) {
  const fs::path shm = "/dev/shm";
  struct stat here {
  }, there{};
  if (::stat(shm.c_str(), &there) != 0 || ::stat(sb.root().c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "No second file system (a tmpfs at /dev/shm) is reachable from this test";
  char pattern[] = "/dev/shm/corvane-dups-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other};
  sb.set_env("OLLAMA_MODELS", (other / "models").native());
  DuplicateHome h(sb);
  // The Ollama store is now on the tmpfs; move its blob and manifest there.
  fs::create_directories(other / "models" / "blobs");
  fs::copy(sb.path(".ollama/models/manifests"), other / "models" / "manifests",
           fs::copy_options::recursive);
  const fs::path far = other / "models" / "blobs" / h.ollama_blob.filename();
  fs::copy_file(h.ollama_blob, far);
  fs::remove_all(sb.path(".ollama"));
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->same_file_system);
  EXPECT_EQ(group->copies.size(), 3u);
  const struct stat far_before = status_of(far);
  TestOps ops;
  const LinkReport report = link(sb, *group, ops);
  EXPECT_EQ(report.linked.size(), 1u);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, far.native());
  EXPECT_EQ(report.skipped[0].reason, kOtherFileSystemText);
  EXPECT_EQ(status_of(far).st_ino, far_before.st_ino);
  EXPECT_EQ(test::read_all(far), h.content);
}

}  // namespace
}  // namespace corvane
