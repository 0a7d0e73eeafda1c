#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/extents.hpp"
#include "core/fd.hpp"
#include "core/writers.hpp"
#include "reclaim/link_duplicates.hpp"
#include "scanners/scanners.hpp"
#include "support/child.hpp"
#include "support/duplicate_home.hpp"
#include "support/reflink_volume.hpp"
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
  std::function<void()> checked;
  std::function<int(const fs::path&, const fs::path&)> renaming;
  std::function<int(const fs::path&)> sharing;
  bool reflinks = true;
  void after_checks() override {
    if (checked) checked();
  }
  int before_rename(const fs::path& temp, const fs::path& copy) override {
    return renaming ? renaming(temp, copy) : 0;
  }
  int before_sharing(const fs::path& copy) override { return sharing ? sharing(copy) : 0; }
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
  EXPECT_TRUE(link_group(group, cache, nullptr, ops, report));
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
                      Interference{"changed_after_the_checks",
                                   [](TestOps& ops, const fs::path& victim) {
                                     ops.checked = [victim] {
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
                                     ops.checked = [writer] {};
                                     return open_for_writing_text(victim);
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

// Changes one byte of a copy in place, the size kept, and makes the group
// hold the copy as it is now: a change that no identity shows (a file system
// with coarse times, a hash cache gone stale) is caught by the comparison.
void change_unseen(DuplicateGroup& group, const fs::path& copy) {
  {
    UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "Z", 1, DuplicateHome::kSize - 1), 1);
  }
  const FileIdentity now(status_of(copy));
  for (auto& c : group.copies)
    if (c.path == copy.native()) {
      c.unit.modified_ns = now.modified_ns;
      c.changed_ns = now.changed_ns;
    }
}

struct UnseenChange {
  const char* name;
  bool reflinks;
  // The copy changed: whose name claims the group's hash, or not.
  bool store_blob;
};

class LinkUnseenChange : public ::testing::TestWithParam<UnseenChange> {
 protected:
  LinkUnseenChange() { fs::create_directories(sb.path(".corvane")); }
  Sandbox sb;
  SmallUnits small;
};

// A copy whose bytes are no longer the kept copy's is never linked, whether
// the kernel compares (shared blocks) or we do (hard links); the others are.
TEST_P(LinkUnseenChange, TheCopyIsNotLinkedTheOthersAre) {
  const UnseenChange& c = GetParam();
  DuplicateHome h(sb);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  const fs::path kept = group->copies.front().path;
  ASSERT_EQ(kept, h.hub_blob);
  const fs::path changed = c.store_blob ? h.ollama_blob : h.lmstudio_file;
  const fs::path other = c.store_blob ? h.lmstudio_file : h.ollama_blob;
  change_unseen(*group, changed);
  const std::string bytes = test::read_all(changed);
  TestOps ops;
  ops.reflinks = c.reflinks;
  const LinkReport report = link(sb, *group, ops);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, changed.native());
  EXPECT_EQ(report.skipped[0].reason, c.store_blob ? kMisnamedText : kDiffersText);
  EXPECT_EQ(report.linked, std::vector<std::string>{other.native()});
  EXPECT_EQ(test::read_all(changed), bytes);
  EXPECT_NE(status_of(changed).st_ino, status_of(kept).st_ino);
  EXPECT_EQ(test::read_all(other), h.content);
  expect_no_leftovers(sb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkUnseenChange,
    ::testing::Values(UnseenChange{"hard_link_other_file", false, false},
                      UnseenChange{"hard_link_blob_named_by_hash", false, true},
                      UnseenChange{"shared_blocks_other_file", true, false},
                      UnseenChange{"shared_blocks_blob_named_by_hash", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Rewrites the start of a file and puts its modification time back, as a
// program with `touch -d` can: only the change time shows it.
void rewrite_keeping_mtime(const fs::path& file) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::usleep(20'000);  // so that the change time surely ticks
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), "REWRITTEN", 9, 0), 9);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd.get(), times), 0);
}

struct KeptRewrite {
  const char* name;
  // Sets the ops up to rewrite the kept copy at one point of the run.
  std::function<void(TestOps&, const fs::path& kept)> arm;
};

class LinkKeptRewritten : public ::testing::TestWithParam<KeptRewrite> {
 protected:
  LinkKeptRewritten() { fs::create_directories(sb.path(".corvane")); }
  Sandbox sb;
  SmallUnits small;
};

// The kept copy rewritten while the copies are linked to it: no copy takes
// on the new bytes, though its modification time and size are what they were.
TEST_P(LinkKeptRewritten, NoCopyTakesOnTheNewBytes) {
  DuplicateHome h(sb);
  std::vector<fs::path> extra;
  for (const char* name : {"b", "c", "d", "e"})
    extra.push_back(sb.file(std::string(".lmstudio/models/pub/") + name + "/m.gguf", h.content));
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->copies.size(), 7u);
  const fs::path kept = group->copies.front().path;
  TestOps ops;
  ops.reflinks = false;
  GetParam().arm(ops, kept);
  const LinkReport report = link(sb, *group, ops);
  EXPECT_TRUE(report.linked.empty());
  EXPECT_EQ(report.freed_bytes, 0u);
  EXPECT_EQ(report.skipped.size(), 6u);
  for (const auto& s : report.skipped) EXPECT_EQ(s.reason, kKeptChangedText) << s.path;
  for (const auto& c : group->copies) {
    if (c.path == kept.native()) continue;
    EXPECT_EQ(test::read_all(c.path), h.content) << c.path;
    EXPECT_NE(status_of(c.path).st_ino, status_of(kept).st_ino) << c.path;
  }
  expect_no_leftovers(sb);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, LinkKeptRewritten,
    ::testing::Values(KeptRewrite{"after_the_checks",
                                  [](TestOps& ops, const fs::path& kept) {
                                    ops.checked = [kept] { rewrite_keeping_mtime(kept); };
                                  }},
                      KeptRewrite{"between_link_and_rename",
                                  [](TestOps& ops, const fs::path& kept) {
                                    ops.renaming = [kept, done = false](const fs::path&,
                                                                        const fs::path&) mutable {
                                      if (!std::exchange(done, true)) rewrite_keeping_mtime(kept);
                                      return 0;
                                    };
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

struct OwnerCase {
  const char* name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool linked;
};

class LinkOwners : public ::testing::TestWithParam<OwnerCase> {
 protected:
  LinkOwners() { fs::create_directories(sb.path(".corvane")); }
  Sandbox sb;
  SmallUnits small;
};

// A hard link makes two paths one inode, with one owner and one mode: a copy
// of another user, or one kept read-only, is not made the kept copy's.
TEST_P(LinkOwners, HardLinksOnlyCopiesOfTheSameOwnerAndMode) {
  const OwnerCase& c = GetParam();
  if (::geteuid() != 0 && c.uid != ::geteuid()) GTEST_SKIP() << "needs root to give files away";
  DuplicateHome h(sb);
  const fs::path victim = h.lmstudio_file;
  const struct stat kept_status = status_of(h.hub_blob);
  ASSERT_EQ(::chown(victim.c_str(), c.uid == 0 ? kept_status.st_uid : c.uid,
                    c.gid == 0 ? kept_status.st_gid : c.gid),
            0);
  ASSERT_EQ(::chmod(victim.c_str(), c.mode), 0);
  auto group = the_group(sb);
  ASSERT_TRUE(group);
  ASSERT_NE(group->copies.front().path, victim.native());
  const struct stat before = status_of(victim);
  TestOps ops;
  ops.reflinks = false;
  const LinkReport report = link(sb, *group, ops);
  EXPECT_EQ(std::ranges::count(report.linked, victim.native()), c.linked ? 1 : 0);
  const auto skipped = std::ranges::find(report.skipped, victim.native(), &SkippedCopy::path);
  if (c.linked) {
    EXPECT_EQ(skipped, report.skipped.end());
    return;
  }
  ASSERT_NE(skipped, report.skipped.end());
  EXPECT_EQ(skipped->reason, kOwnerText);
  const struct stat after = status_of(victim);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(test::read_all(victim), h.content);
  // The other copy of the kept copy's owner and mode is linked all the same.
  EXPECT_EQ(status_of(h.ollama_blob).st_ino, status_of(h.hub_blob).st_ino);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkOwners,
                         ::testing::Values(OwnerCase{"same", 0, 0, 0644, true},
                                           OwnerCase{"other_user", 65534, 0, 0644, false},
                                           OwnerCase{"other_group", 0, 65534, 0644, false},
                                           OwnerCase{"read_only", 0, 0, 0444, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriterCase {
  const char* name;
  uid_t victim_owner;  // Corvane runs as 65534
  bool other_user_writes;
  std::function<std::string(const fs::path&)> reason;
};

class LinkOtherUsers : public ::testing::TestWithParam<WriterCase> {};

// Corvane run by one user over a folder shared with another: the other
// user's writer is invisible in /proc, yet seen; the other user's file,
// which gives no lease to check it by, is left alone.
TEST_P(LinkOtherUsers, LeavesTheirWritersAndFilesAlone) {
  const WriterCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  Sandbox sb;
  SmallUnits small;
  DuplicateHome h(sb);
  const fs::path victim = h.lmstudio_file;
  fs::create_directories(sb.path(".corvane"));
  ::chmod(sb.root().c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(sb.home())) {
    ::lchown(e.path().c_str(), 65534, 65534);
    if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0666);
  }
  ::chown(sb.home().c_str(), 65534, 65534);
  ::chown(victim.c_str(), c.victim_owner, c.victim_owner);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = -1;
  if (c.other_user_writes) {
    writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const bool became = test::become_user(65533, 65533).empty();
      const int fd = became ? ::open(victim.c_str(), O_WRONLY | O_APPEND) : -1;
      (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y') << "the other user could not open the copy for writing";
  }
  const ino_t inode = status_of(victim).st_ino;
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (auto failed = test::become_user(65534, 65534); !failed.empty()) return failed;
    auto group = the_group(sb);
    if (!group || group->copies.size() != 3) return "no group of three copies";
    if (group->copies.front().path == victim.native()) return "the victim is the kept copy";
    TestOps ops;
    ops.reflinks = false;
    const LinkReport report = link(sb, *group, ops);
    const auto skipped = std::ranges::find(report.skipped, victim.native(), &SkippedCopy::path);
    if (skipped == report.skipped.end()) return "the copy was not skipped";
    if (skipped->reason != c.reason(victim)) return "reason: " + skipped->reason;
    if (report.linked.size() != 1) return "the copy of our own was not linked";
    return {};
  });
  if (writer > 0) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
  EXPECT_EQ(status_of(victim).st_ino, inode);
  EXPECT_EQ(test::read_all(victim), h.content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkOtherUsers,
    ::testing::Values(WriterCase{"writer_of_another_user", 65534, true,
                                 [](const fs::path& p) { return open_for_writing_text(p); }},
                      WriterCase{"file_of_another_user", 65533, false,
                                 [](const fs::path& p) { return not_ours_text(p); }}),
    [](const auto& info) { return std::string(info.param.name); });

// On XFS: the copies are given the kept copy's blocks in place, keeping
// their inodes, owners and modes; a second find knows them as linked, and a
// second link frees nothing.
TEST(LinkOnXfs, SharesBlocksInPlaceOnceAndOnlyOnce) {
  Sandbox sb;
  SmallUnits small;
  CORVANE_EXPECT_XFS_CHILD(test::run_on_xfs(sb.root() / "xfs.img", sb.home(), [&]() -> std::string {
    fs::create_directories(sb.path(".corvane"));
    DuplicateHome h(sb, test::content_of_size(1 << 20, 'x'));
    // Another user's read-only copy stays theirs and read-only.
    if (::chown(h.lmstudio_file.c_str(), 65534, 65534) != 0 ||
        ::chmod(h.lmstudio_file.c_str(), 0444) != 0)
      return "cannot give the copy away";
    const struct stat before = status_of(h.lmstudio_file);
    auto group = the_group(sb);
    if (!group) return "no group";
    const std::uint64_t disk = allocated_bytes(before);
    if (group->already_linked || group->reclaimable != 2 * disk)
      return "first find: " + std::to_string(group->reclaimable) + " to win";
    ::sync();
    struct statvfs free_before {};
    ::statvfs(sb.home().c_str(), &free_before);
    TestOps ops;
    const LinkReport report = link(sb, *group, ops);
    if (report.reflinks != 2 || report.hard_links != 0 || !report.skipped.empty())
      return "first link: " + std::to_string(report.reflinks) + " shared, " +
             std::to_string(report.skipped.size()) + " skipped";
    if (report.freed_bytes != 2 * disk) return "freed " + std::to_string(report.freed_bytes);
    ::sync();
    struct statvfs free_after {};
    ::statvfs(sb.home().c_str(), &free_after);
    const auto gained = (static_cast<std::int64_t>(free_after.f_bfree) -
                         static_cast<std::int64_t>(free_before.f_bfree)) *
                        static_cast<std::int64_t>(free_after.f_frsize);
    // What was freed shows in the volume's free space (less what the hash
    // cache, which lives there too, took meanwhile).
    if (gained + (256 << 10) < static_cast<std::int64_t>(report.freed_bytes))
      return "the volume gained " + std::to_string(gained) + " bytes, not " +
             std::to_string(report.freed_bytes);
    const struct stat after = status_of(h.lmstudio_file);
    if (after.st_ino != before.st_ino || after.st_uid != 65534 || (after.st_mode & 07777) != 0444 ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec)
      return "the copy's inode, owner, mode or time changed";
    for (const fs::path& p : {h.ollama_blob, h.lmstudio_file, h.hub_blob})
      if (test::read_all(p) != h.content) return "content changed: " + p.native();

    auto again = the_group(sb);
    if (!again) return "no group the second time";
    if (!again->already_linked || again->reclaimable != 0)
      return "second find: " + std::to_string(again->reclaimable) + " to win";
    for (const auto& c : again->copies)
      if (!c.already_linked) return "not known as linked: " + c.path;
    const LinkReport second = link(sb, *again, ops);
    if (!second.linked.empty() || !second.skipped.empty() || second.freed_bytes != 0)
      return "second link: " + std::to_string(second.linked.size()) + " linked, " +
             std::to_string(second.freed_bytes) + " freed";
    return {};
  }));
}

// The kept copy rewritten after the last look, right before its blocks are
// shared: the kernel compares the bytes and shares nothing that differs.
TEST(LinkOnXfs, AKeptCopyRewrittenAtTheLastMomentIsNotShared) {
  Sandbox sb;
  SmallUnits small;
  CORVANE_EXPECT_XFS_CHILD(test::run_on_xfs(sb.root() / "xfs.img", sb.home(), [&]() -> std::string {
    fs::create_directories(sb.path(".corvane"));
    DuplicateHome h(sb);
    auto group = the_group(sb);
    if (!group) return "no group";
    const fs::path kept = group->copies.front().path;
    TestOps ops;
    ops.sharing = [&](const fs::path&) {
      UniqueFd fd(::open(kept.c_str(), O_WRONLY | O_CLOEXEC));
      return ::pwrite(fd.get(), "REWRITTEN", 9, 0) == 9 ? 0 : EIO;
    };
    const LinkReport report = link(sb, *group, ops);
    if (!report.linked.empty()) return "a copy was linked to the new bytes";
    if (report.skipped.size() != 2) return std::to_string(report.skipped.size()) + " skipped";
    // The kernel finds other bytes for the first copy, and the kept copy's
    // moved change time tells why; the next one is not tried.
    if (report.skipped[0].reason != kKeptChangedText) return "first: " + report.skipped[0].reason;
    if (report.skipped[1].reason != kKeptChangedText) return "next: " + report.skipped[1].reason;
    for (const auto& c : group->copies)
      if (c.path != kept.native() && test::read_all(c.path) != h.content)
        return "a copy changed: " + c.path;
    return {};
  }));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StaleLinkNames, TellTheProcessThatMadeThem) {
  EXPECT_EQ(link_temp_owner(".corvane-link-123-4"), 123);
  for (const char* name : {".corvane-link-", ".corvane-link-12", ".corvane-link-12-",
                           ".corvane-link-x-1", ".corvane-link--1", ".corvane-link-0-1",
                           ".corvane-link-12-1a", "corvane-link-12-1", "model.gguf"})
    EXPECT_EQ(link_temp_owner(name), std::nullopt) << name;
  EXPECT_FALSE(process_gone(::getpid()));
  EXPECT_TRUE(process_gone(dead_pid()));
}

// Only a second name of a copy whose own name still leads to it, left by a
// process that is gone, is removed.
TEST(StaleLinkNames, OnlyLeftoversOfDeadRunsThatAreSecondNamesGo) {
  Sandbox sb;
  const std::string content = test::content_of_size(5000, 'k');
  const fs::path kept = sb.file("store/a/model.gguf", content);
  const fs::path copy = sb.file("store/b/model.gguf", content);
  const pid_t gone = dead_pid();
  const std::string dead = ".corvane-link-" + std::to_string(gone) + "-";
  const fs::path leftover = sb.path("store/b/" + dead + "0");
  ASSERT_EQ(::link(kept.c_str(), leftover.c_str()), 0);
  // Same bytes, but its own inode: it may be all that is left of something.
  const fs::path lone = sb.file("store/b/" + dead + "1", content);
  // Made by this process, or by one still running: in use.
  const fs::path ours = sb.path("store/a/.corvane-link-" + std::to_string(::getpid()) + "-2");
  ASSERT_EQ(::link(kept.c_str(), ours.c_str()), 0);
  const fs::path running = sb.path("store/a/.corvane-link-1-3");
  ASSERT_EQ(::link(kept.c_str(), running.c_str()), 0);
  // A second name of a file that no copy's name leads to any more.
  const fs::path orphan_target = sb.file("elsewhere/old.bin", content);
  const fs::path orphan = sb.path("store/a/" + dead + "4");
  ASSERT_EQ(::link(orphan_target.c_str(), orphan.c_str()), 0);

  DuplicateGroup group;
  for (const fs::path& p : {kept, copy}) {
    DuplicateCopy c;
    c.path = p;
    group.copies.push_back(c);
  }
  const auto removed = remove_stale_link_names(group);

  EXPECT_EQ(removed, std::vector<std::string>{leftover.native()});
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  for (const fs::path& p : {kept, copy, lone, ours, running, orphan})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(test::read_all(kept), content);
  EXPECT_EQ(status_of(kept).st_nlink, 3u);  // itself, ours and running
}

}  // namespace
}  // namespace corvane
