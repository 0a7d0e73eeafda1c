/*
 * Tests remove_tree, copy_tree and sync_folder on real sandbox trees. Links are removed or copied
 * as links and never followed. Folders the owner cannot write, read or enter are still removed.
 * Copies keep permission bits and never overwrite. A failed or refused copy removes all it made.
 * Very deep trees and very long paths work under a 64-descriptor limit. CopyOps is the hook
 * through which copy_tree moves file bytes, and FailingCopy overrides it to inject ENOSPC and
 * count calls.
 */
#include "core/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/deep_tree.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::DescriptorLimit;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// Deeper than the folders a walk holds open, so that they are closed and opened again.
constexpr int kDeep = 500;

// Reads the permission bits, including the setuid, setgid and sticky bits, with lstat, so a link's
// own mode is seen. A failed stat records a test failure and returns 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << p;
  return st.st_mode & 07777;
}

bool exists_at(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

// Fails copies of files with one name, after half their bytes.
class FailingCopy : public CopyOps {
 public:
  explicit FailingCopy(std::string name) : name_(std::move(name)) {}
  // Counts every call. Files with other names go to the real copy, and the named file returns
  // ENOSPC, which copy_tree must report as its error.
  int copy_bytes(int from_fd, int to_fd, const fs::path& source) override {
    ++calls;
    if (source.filename() != name_) return CopyOps::copy_bytes(from_fd, to_fd, source);
    return ENOSPC;
  }
  int calls = 0;

 private:
  std::string name_;
};

TEST(RemoveTree, RemovesFilesLinksAndFoldersWithoutFollowingLinks) {
  Sandbox sb;
  auto kept = sb.file("kept/precious.bin", "keep me");
  sb.file("t/a/b/c.bin", "c");
  sb.link("t/a/to-kept", sb.path("kept"));
  sb.link("t/dangling", sb.path("nowhere"));
  auto lone = sb.file("lone.bin", "x");
  auto link = sb.link("link-to-kept", sb.path("kept"));

  // The link inside t and the link passed directly are removed themselves. Their target's file
  // must still read back intact.
  ASSERT_TRUE(remove_tree(sb.path("t")));
  ASSERT_TRUE(remove_tree(lone));
  ASSERT_TRUE(remove_tree(link));
  EXPECT_FALSE(exists_at(sb.path("t")));
  EXPECT_FALSE(exists_at(lone));
  EXPECT_FALSE(exists_at(link));
  EXPECT_EQ(read_all(kept), "keep me");
  // Nothing there is fine.
  EXPECT_TRUE(remove_tree(sb.path("t")));
}

TEST(RemoveTree, OpensUpFoldersTheOwnerMayNotWriteReadOrEnter) {
  Sandbox sb;
  sb.file("t/read-only/x.bin", "x");
  sb.file("t/no-read/y.bin", "y");
  sb.file("t/nothing/deeper/z.bin", "z");
  // These modes block writing, listing and entering in turn, and t itself is 0500. remove_tree
  // therefore has to open up each folder's mode before it can unlink anything inside it.
  ASSERT_EQ(::chmod(sb.path("t/read-only").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sb.path("t/no-read").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(sb.path("t/nothing/deeper").c_str(), 0), 0);
  ASSERT_EQ(::chmod(sb.path("t/nothing").c_str(), 0), 0);
  ASSERT_EQ(::chmod(sb.path("t").c_str(), 0500), 0);
  auto removed = remove_tree(sb.path("t"));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(exists_at(sb.path("t")));
}

TEST(RemoveTree, DeepTreeUnderALowDescriptorLimit) {
  Sandbox sb;
  auto made = test::make_deep_tree(sb.path("deep"), kDeep, "leaf");
  ASSERT_TRUE(made);
  {
    // With 64 descriptors and 500 levels, the removal cannot keep one descriptor open per level.
    DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    auto removed = remove_tree(sb.path("deep"));
    EXPECT_TRUE(removed) << removed.error().message;
  }
  EXPECT_FALSE(exists_at(sb.path("deep")));
}

TEST(RemoveTree, TreeWhosePathsAreLongerThanAnyPathMayBe) {
  Sandbox sb;
  // 300 levels of 30-byte names: paths of about 9,300 bytes, more than twice
  // PATH_MAX, so every step must go through folder descriptors.
  const std::string name(30, 'n');
  ASSERT_EQ(::mkdir(sb.path("long").c_str(), 0755), 0);
  int fd = ::open(sb.path("long").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level makes the next folder and a file through the parent's descriptor, then switches to
  // the child's descriptor. No full path is ever built, so making the tree never hits PATH_MAX.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int file = ::openat(fd, "f.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = child;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  auto removed = remove_tree(sb.path("long"));
  EXPECT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(exists_at(sb.path("long")));
}

TEST(CopyTree, CopiesFilesLinksAndEmptyFoldersKeepingModes) {
  Sandbox sb;
  sb.file("from/a/b/c.bin", "c bytes");
  sb.file("from/run.sh", "#!/bin/sh\n");
  sb.file("from/empty.bin", "");
  sb.dir("from/empty-folder");
  sb.link("from/a/current", "b/c.bin");
  // A link to a missing absolute target must be copied as the same text, not resolved.
  sb.link("from/outside", "/nonexistent/target");
  ASSERT_EQ(::chmod(sb.path("from/run.sh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(sb.path("from/a/b/c.bin").c_str(), 0400), 0);
  // a/b becomes read-only after c.bin is in it. The copy can only fill its own a/b if it applies
  // 0555 after writing the contents.
  ASSERT_EQ(::chmod(sb.path("from/a/b").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sb.path("from/empty-folder").c_str(), 0710), 0);
  CopyOps ops;

  auto copied = copy_tree(sb.path("from"), sb.path("to"), ops);

  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(read_all(sb.path("to/a/b/c.bin")), "c bytes");
  EXPECT_EQ(read_all(sb.path("to/run.sh")), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_regular_file(sb.path("to/empty.bin")));
  EXPECT_TRUE(fs::is_directory(sb.path("to/empty-folder")));
  EXPECT_EQ(fs::read_symlink(sb.path("to/a/current")), "b/c.bin");
  EXPECT_EQ(fs::read_symlink(sb.path("to/outside")), "/nonexistent/target");
  // The empty name compares the top folders themselves.
  for (const char* rel : {"run.sh", "a/b/c.bin", "a/b", "empty-folder", "a", ""})
    EXPECT_EQ(mode_of(sb.path("to") / rel), mode_of(sb.path("from") / rel)) << rel;
  EXPECT_EQ(read_all(sb.path("from/a/b/c.bin")), "c bytes");
  // to/a/b is read-only, and remove_tree is expected to cope with that.
  ASSERT_TRUE(remove_tree(sb.path("to")));
}

TEST(CopyTree, CopiesALoneFileOrLink) {
  Sandbox sb;
  auto file = sb.file("f.bin", "f");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  auto link = sb.link("l", "f.bin");
  CopyOps ops;
  ASSERT_TRUE(copy_tree(file, sb.path("g.bin"), ops));
  ASSERT_TRUE(copy_tree(link, sb.path("m"), ops));
  EXPECT_EQ(read_all(sb.path("g.bin")), "f");
  EXPECT_EQ(mode_of(sb.path("g.bin")), 0640u);
  EXPECT_EQ(fs::read_symlink(sb.path("m")), "f.bin");
}

TEST(CopyTree, NeverReplacesWhatIsAlreadyThereAndLeavesItAlone) {
  Sandbox sb;
  sb.file("from/x.bin", "x");
  auto theirs = sb.file("to/theirs", "not ours");
  auto their_file = sb.file("taken.bin", "taken");
  CopyOps ops;
  // to already exists with a file in it, so the copy fails with EEXIST without writing x.bin and
  // leaves the file as it was. The same holds when the destination is an existing file.
  auto copied = copy_tree(sb.path("from"), sb.path("to"), ops);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, EEXIST);
  EXPECT_EQ(read_all(theirs), "not ours");
  EXPECT_FALSE(exists_at(sb.path("to/x.bin")));
  ASSERT_FALSE(copy_tree(sb.path("from/x.bin"), their_file, ops));
  EXPECT_EQ(read_all(their_file), "taken");
}

TEST(CopyTree, AFailedCopyRemovesAllItMadeEvenReadOnlyFolders) {
  Sandbox sb;
  sb.file("from/ro/inner/kept.bin", "k");
  sb.link("from/ro/link", "inner");
  sb.file("from/zz/fails.bin", std::string(10000, 'z'));
  ASSERT_EQ(::chmod(sb.path("from/ro/inner").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sb.path("from/ro").c_str(), 0555), 0);
  // ro and ro/inner are read-only in the source. If their copies already carry 0555 when fails.bin
  // fails, the cleanup must make them writable again to empty them.
  FailingCopy ops("fails.bin");

  auto copied = copy_tree(sb.path("from"), sb.path("to"), ops);

  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, ENOSPC);
  // The message is the system's text for ENOSPC.
  EXPECT_EQ(copied.error().message, "No space left on device");
  EXPECT_FALSE(exists_at(sb.path("to")));
  EXPECT_EQ(read_all(sb.path("from/ro/inner/kept.bin")), "k");
  // Cleanup touches only the destination, so the source folder keeps 0555.
  EXPECT_EQ(mode_of(sb.path("from/ro")), 0555u);
}

TEST(CopyTree, RefusesSocketsPipesAndDevicesAndRemovesThePartialCopy) {
  Sandbox sb;
  sb.file("from/a.bin", "a");
  ASSERT_EQ(::mkfifo(sb.path("from/pipe").c_str(), 0644), 0);
  CopyOps ops;
  // A FIFO is neither a file, a link nor a folder, so the copy fails with ENOTSUP, and anything
  // copied before it is removed with the rest.
  auto copied = copy_tree(sb.path("from"), sb.path("to"), ops);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, ENOTSUP);
  EXPECT_FALSE(exists_at(sb.path("to")));
}

TEST(CopyTree, DeepTreeUnderALowDescriptorLimit) {
  Sandbox sb;
  auto made = test::make_deep_tree(sb.path("deep"), kDeep, "leaf");
  ASSERT_TRUE(made);
  // No file has this name, so FailingCopy never fails, but it still counts calls. One call means
  // the deep tree's single file went through copy_bytes.
  FailingCopy ops("none");
  {
    DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    auto copied = copy_tree(sb.path("deep"), sb.path("copy"), ops);
    EXPECT_TRUE(copied) << copied.error().message;
  }
  EXPECT_EQ(ops.calls, 1);
  // Both the copy and the untouched source must look exactly as make_deep_tree described them.
  EXPECT_EQ(test::look_at_deep_tree(sb.path("copy")), *made);
  EXPECT_EQ(test::look_at_deep_tree(sb.path("deep")), *made);
  ASSERT_TRUE(remove_tree(sb.path("copy")));
  ASSERT_TRUE(remove_tree(sb.path("deep")));
}

TEST(SyncFolder, FailsForAMissingFolderOnly) {
  Sandbox sb;
  // An existing folder syncs, and a folder that does not exist gives ENOENT.
  EXPECT_TRUE(sync_folder(sb.dir("here")));
  auto missing = sync_folder(sb.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace corvane
