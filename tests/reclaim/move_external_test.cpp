/*
 * Tests move_paths, which moves model files and folders into a destination folder and leaves
 * absolute links at their old places. It also covers the move journal, recovery, the move log,
 * cancellation and JSON output. File operations go through MoveFileOps; the subclasses here make
 * renames and hard links fail as if between volumes, fail copies, removals or links, end the
 * process at a chosen step, or cancel a WorkToken. This reaches the copy path without a second
 * drive. Cut-off moves run in a forked child, and recover_moves must then finish or roll back each
 * journaled move, checked by comparing trees, allocated bytes and times.
 */
#include "reclaim/move_external.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/tree.hpp"
#include "reclaim/move_journal.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/move_plan.hpp"
#include "support/child.hpp"
#include "support/deep_tree.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::content_of_size;
using test::is_link;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// Real file operations with failures switched on where a test asks for them.
class FaultyOps final : public MoveFileOps {
 public:
  bool cross_device = false;  // renames between folders and hard links fail as between volumes
  std::set<std::string> fail_copy_of;    // file names whose copy stops halfway
  std::set<std::string> fail_remove_of;  // source paths that cannot be removed
  std::set<std::string> fail_link_at;    // old places where no link can be made
  // Called with the target before each rename, so a test can make something appear at the target
  // during the move.
  std::function<void(const fs::path&)> before_rename;
  std::function<void()> before_failed_copy;  // called as a copy is about to fail
  // Called once the bytes of the file with this name are copied: the source
  // changes while its move is under way.
  std::map<std::string, std::function<void()>> after_copy_of;

  // Runs the hook first, then refuses listed sources with EACCES. With cross_device set, it then
  // returns EXDEV for renames between different parent folders. Renames within one folder still go
  // through: a partial copy renamed into place in the destination, and a source renamed to its
  // set-aside name beside it.
  int rename(const fs::path& from, const fs::path& to) override {
    if (before_rename) before_rename(to);
    // A source that cannot be removed cannot be renamed either: both need
    // its folder to be writable.
    if (fail_remove_of.contains(from.string())) return EACCES;
    const bool between_folders = from.parent_path() != to.parent_path();
    return cross_device && between_folders ? EXDEV : MoveFileOps::rename(from, to);
  }
  // With cross_device, every hard link fails as between volumes, so files are copied rather than
  // linked into place.
  int link(const fs::path& from, const fs::path& to) override {
    return cross_device ? EXDEV : MoveFileOps::link(from, to);
  }
  // Unlisted files copy normally and then run any after_copy_of hook for their name, letting a
  // test change the source after its bytes were copied but before the move checks it. Listed files
  // get half their bytes and return ENOSPC.
  int copy_bytes(int from_fd, int to_fd, const fs::path& source) override {
    if (!fail_copy_of.contains(source.filename().string())) {
      const int err = MoveFileOps::copy_bytes(from_fd, to_fd, source);
      if (auto hook = after_copy_of.find(source.filename().string()); hook != after_copy_of.end())
        hook->second();
      return err;
    }
    if (before_failed_copy) before_failed_copy();
    // Half the file reaches the target, then the disk fills up.
    struct stat st;
    ::fstat(from_fd, &st);
    // Half the size, rounded down. For a 4096-byte file, 2048 bytes reach the target before the
    // failure.
    std::string half(static_cast<std::size_t>(st.st_size / 2), '\0');
    if (::read(from_fd, half.data(), half.size()) < 0) return errno;
    if (::write(to_fd, half.data(), half.size()) < 0) return errno;
    return ENOSPC;
  }
  // Removal of listed paths fails with EACCES whether the path is a file or a folder.
  int remove_file(const fs::path& path) override {
    return fail_remove_of.contains(path.string()) ? EACCES : MoveFileOps::remove_file(path);
  }
  int remove_folder(const fs::path& path) override {
    return fail_remove_of.contains(path.string()) ? EACCES : MoveFileOps::remove_folder(path);
  }
  // Refuses to make a link at listed old places, reporting a read-only file system.
  int symlink(const fs::path& target, const fs::path& at) override {
    return fail_link_at.contains(at.string()) ? EROFS : MoveFileOps::symlink(target, at);
  }
};

// Inode of the path itself, not of what a link points to. An unchanged inode proves a rename
// rather than a copy.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << p;
  return st.st_ino;
}

bool exists_at(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

// The allocated bytes of a file, link or folder with everything in it, each
// file once.
std::uint64_t disk_bytes_of(const fs::path& top) {
  // Keyed by device and inode, so a file with several names is counted once.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st;
    // st_blocks counts 512-byte units, so 8 blocks count as 4096 bytes. This is what the disk
    // gives back, which for a sparse file is less than its size.
    if (::lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(top);
  // Descends only when top is a real folder, not a link to one. The recursive iterator does not
  // follow links inside, so links add only their own blocks.
  if (fs::is_directory(fs::symlink_status(top)))
    for (const auto& e : fs::recursive_directory_iterator(top)) add(e.path());
  return total;
}

// Shared check for a failed call: no moved paths, no links, no freed bytes and exactly the given
// error text.
void expect_nothing_moved(const MoveResult& r, const std::string& error) {
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.moved_to.empty());
  EXPECT_TRUE(r.symlinks_created.empty());
  EXPECT_EQ(r.freed_bytes, 0u);
  EXPECT_EQ(r.error, error);
}

class MovePaths : public ::testing::Test {
 protected:
  Sandbox sb;
  // Resolved with canonical, since tests build expected paths from it and compare them to the
  // paths move_paths reports.
  fs::path dest = fs::canonical(sb.dir("external"));

  // Converts paths to strings and uses the default file operations.
  MoveResult move(const std::vector<fs::path>& sources, bool create_symlink = true) {
    std::vector<std::string> texts;
    for (const auto& s : sources) texts.push_back(s.string());
    return move_paths(dest, texts, create_symlink);
  }
  // Same, but with the given operations and links always on.
  MoveResult move_with(MoveFileOps& ops, const std::vector<fs::path>& sources) {
    std::vector<std::string> texts;
    for (const auto& s : sources) texts.push_back(s.string());
    return move_paths(dest, texts, true, ops);
  }
};

TEST_F(MovePaths, SameVolumeRenamesFoldersAndHardLinksFilesLeavingAbsoluteLinks) {
  auto folder = sb.dir("models/repo");
  sb.file("models/repo/weights.bin", "weights");
  sb.file("models/repo/sub/config.json", "{}");
  auto file = sb.file("models/blob.gguf", "gguf bytes");
  const ino_t folder_inode = inode_of(folder), file_inode = inode_of(file);

  auto r = move({folder, file});

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.error, std::nullopt);
  // Nothing left the disk.
  EXPECT_EQ(r.freed_bytes, 0u);
  EXPECT_EQ(r.moved_to,
            (std::vector<std::string>{(dest / "repo").string(), (dest / "blob.gguf").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{folder.string(), file.string()}));
  // No data was copied: the same inodes now live at the destination.
  EXPECT_EQ(inode_of(dest / "repo"), folder_inode);
  EXPECT_EQ(inode_of(dest / "blob.gguf"), file_inode);
  // One link shows the old name did not remain as a second hard link; the old place is now only a
  // symlink.
  EXPECT_EQ(fs::hard_link_count(dest / "blob.gguf"), 1u);
  ASSERT_TRUE(is_link(folder));
  ASSERT_TRUE(is_link(file));
  EXPECT_EQ(fs::read_symlink(folder), dest / "repo");
  EXPECT_EQ(fs::read_symlink(file), dest / "blob.gguf");
  EXPECT_TRUE(fs::read_symlink(file).is_absolute());
  EXPECT_EQ(read_all(folder / "sub/config.json"), "{}");
  EXPECT_EQ(read_all(file), "gguf bytes");
}

TEST_F(MovePaths, WithoutLinksTheOldPlacesAreEmpty) {
  auto folder = sb.dir("models/repo");
  sb.file("models/repo/a", "a");
  auto file = sb.file("models/b.gguf", "b");

  auto r = move({folder, file}, /*create_symlink=*/false);

  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.moved_to.size(), 2u);
  EXPECT_TRUE(r.symlinks_created.empty());
  // exists_at would count a link, so false here means nothing at all is left at the old places.
  EXPECT_FALSE(exists_at(folder));
  EXPECT_FALSE(exists_at(file));
  EXPECT_EQ(read_all(dest / "repo/a"), "a");
  EXPECT_EQ(read_all(dest / "b.gguf"), "b");
}

// A tmpfs folder, removed again with everything in it.
class ShmFolder {
 public:
  // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, which the tests read as a
  // reason to skip.
  ShmFolder() {
    std::string pattern = "/dev/shm/corvane-move-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // Removes the folder with an error code, so a failing cleanup never throws from the destructor.
  ~ShmFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST_F(MovePaths, AnotherVolumeCopiesThenRemovesSourcesAndLeavesLinks) {
  ShmFolder shm;
  struct stat home_st, shm_st;
  // Skips unless /dev/shm sits on a different device from the sandbox, since only then does a real
  // move cross volumes.
  if (shm.path().empty() || ::stat(sb.root().c_str(), &home_st) != 0 ||
      ::stat(shm.path().c_str(), &shm_st) != 0 || home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs a writable /dev/shm on a different file system than " << sb.root();
  // From here the destination is the tmpfs folder, not the fixture's external folder.
  dest = fs::canonical(shm.path());

  // A payload over 3 MiB with an odd size, so the copy has to move many buffers and a last partial
  // one.
  const std::string big = content_of_size(3 * 1024 * 1024 + 17, 'x');
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/model.safetensors", big);
  sb.file("store/repo/deep/er/notes.txt", "notes");
  sb.file("store/repo/empty.bin", "");
  sb.dir("store/repo/empty-folder");
  sb.link("store/repo/current", "deep/er/notes.txt");
  // A dangling link must be copied as its text, not followed and not dropped.
  sb.link("store/repo/outside", "/nonexistent/target");
  auto file = sb.file("store/blob", "blob bytes");
  // Measured before the move, because freed_bytes must equal the allocated bytes of everything
  // that left the source volume.
  const std::uint64_t on_disk = disk_bytes_of(folder) + disk_bytes_of(file);

  auto r = move({folder, file});

  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.freed_bytes, on_disk);
  EXPECT_EQ(r.moved_to,
            (std::vector<std::string>{(dest / "repo").string(), (dest / "blob").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{folder.string(), file.string()}));
  EXPECT_EQ(fs::read_symlink(folder), dest / "repo");
  EXPECT_EQ(fs::read_symlink(file), dest / "blob");
  EXPECT_EQ(read_all(dest / "repo/model.safetensors"), big);
  EXPECT_EQ(read_all(dest / "repo/deep/er/notes.txt"), "notes");
  EXPECT_TRUE(fs::is_regular_file(dest / "repo/empty.bin"));
  EXPECT_TRUE(fs::is_directory(dest / "repo/empty-folder"));
  // Links inside a copied folder keep their text and are not followed.
  EXPECT_EQ(fs::read_symlink(dest / "repo/current"), "deep/er/notes.txt");
  EXPECT_EQ(fs::read_symlink(dest / "repo/outside"), "/nonexistent/target");
  EXPECT_EQ(read_all(dest / "blob"), "blob bytes");
  // The old places now read through the links.
  EXPECT_EQ(read_all(folder / "current"), "notes");
}

// cross_device pushes a same-volume move through the copy path. A new inode for blob proves it was
// copied rather than renamed.
TEST_F(MovePaths, CopyingOnOneVolumeGivesTheSameTreeAsMovingAcrossVolumes) {
  FaultyOps ops;
  ops.cross_device = true;
  const std::string big = content_of_size(2 * 1024 * 1024 + 3, 'q');
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/a/b/c.bin", big);
  sb.link("store/repo/a/link", "b/c.bin");
  auto file = sb.file("store/blob", "blob");
  const ino_t file_inode = inode_of(file);

  auto r = move_with(ops, {folder, file});

  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(read_all(dest / "repo/a/b/c.bin"), big);
  EXPECT_EQ(fs::read_symlink(dest / "repo/a/link"), "b/c.bin");
  EXPECT_NE(inode_of(dest / "blob"), file_inode);
  EXPECT_EQ(read_all(dest / "blob"), "blob");
  EXPECT_EQ(fs::read_symlink(folder), dest / "repo");
  EXPECT_EQ(fs::read_symlink(file), dest / "blob");
}

// Each case builds sources where one fails validation. In four of the five, m/a.gguf comes first
// and must stay a plain file with its bytes, showing all sources are checked before anything
// moves.
TEST(MoveValidation, FailuresTouchNothing) {
  struct Case {
    std::string name;
    std::function<std::vector<fs::path>(Sandbox&, const fs::path&)> setup;
    std::function<std::string(Sandbox&, const fs::path&)> error;
  };
  const std::vector<Case> cases = {
      {"existing target",
       [](Sandbox& sb, const fs::path& d) {
         // A different file already sits at the destination under the second source's name.
         sb.file("external/b.gguf", "already there");
         (void)d;
         return std::vector<fs::path>{sb.file("m/a.gguf", "a"), sb.file("m/b.gguf", "b")};
       },
       [](Sandbox&, const fs::path& d) {
         return "Destination already exists: " + (d / "b.gguf").string();
       }},
      {"two sources with one name",
       [](Sandbox& sb, const fs::path&) {
         return std::vector<fs::path>{sb.file("m/x/model.gguf", "1"),
                                      sb.file("m/y/model.gguf", "2")};
       },
       [](Sandbox&, const fs::path&) {
         return std::string("Destination would contain multiple items named model.gguf");
       }},
      {"source is already a link",
       [](Sandbox& sb, const fs::path& d) {
         auto moved = sb.file("external/old.gguf", "moved earlier");
         (void)d;
         // The second source is a link to a file already in the destination, as if moved before,
         // and a link source is refused rather than moved.
         return std::vector<fs::path>{sb.file("m/a.gguf", "a"), sb.link("m/old.gguf", moved)};
       },
       [](Sandbox& sb, const fs::path&) {
         return "Refusing to move symlink " + sb.path("m/old.gguf").string();
       }},
      {"no final name",
       [](Sandbox& sb, const fs::path&) {
         // A path ending in .. gives the no-filename error, which names the path as given, not
         // resolved.
         return std::vector<fs::path>{sb.file("m/a.gguf", "a"), sb.dir("m/sub") / ".."};
       },
       [](Sandbox& sb, const fs::path&) {
         return "Source has no filename: " + (sb.path("m/sub") / "..").string();
       }},
      {"destination is the source",
       [](Sandbox& sb, const fs::path& d) {
         // The destination folder itself is listed as a source.
         return std::vector<fs::path>{sb.file("m/a.gguf", "a"), d};
       },
       [](Sandbox&, const fs::path&) {
         return std::string("Source and destination cannot be the same folder");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    fs::path d = fs::canonical(sb.dir("external"));
    auto sources = c.setup(sb, d);
    // Read before the move so the file can be checked unchanged after the refusal.
    const std::string a_before = read_all(sb.path("m/a.gguf"));
    std::vector<std::string> texts;
    for (const auto& s : sources) texts.push_back(s.string());

    auto r = move_paths(d, texts, true);

    expect_nothing_moved(r, c.error(sb, d));
    EXPECT_FALSE(exists_at(d / "a.gguf"));
    EXPECT_FALSE(is_link(sb.path("m/a.gguf")));
    EXPECT_EQ(read_all(sb.path("m/a.gguf")), a_before);
  }
}

// The destination is made inside the source folder. The error names the canonical source folder.
TEST_F(MovePaths, DestinationInsideTheSourceFolderIsRefused) {
  auto source = sb.dir("models");
  dest = fs::canonical(sb.dir("models/moved"));
  auto r = move({source});
  expect_nothing_moved(
      r, "Destination cannot be inside source folder " + fs::canonical(source).string());
  EXPECT_TRUE(fs::is_directory(source));
  EXPECT_FALSE(is_link(source));
}

TEST_F(MovePaths, DestinationThatIsNotAnExistingFolderIsRefused) {
  auto file = sb.file("m/a.gguf", "a");
  // Tries a path that does not exist and one that is a plain file; both are refused with the same
  // text.
  for (const fs::path& d : {sb.path("missing"), sb.file("plain", "x")}) {
    SCOPED_TRACE(d);
    auto r = move_paths(d, {file.string()}, true);
    expect_nothing_moved(r, "Destination must be an existing folder");
    EXPECT_EQ(read_all(file), "a");
  }
}

TEST_F(MovePaths, SourcesThatAreGoneAreSkippedSilently) {
  // Points at a path that does not exist, so the link dangles.
  auto dangling = sb.link("m/dangling.gguf", sb.path("m/nowhere"));
  // A missing path and a dangling link are dropped without error. With nothing left, the call
  // fails with a fixed text and leaves the dangling link.
  auto r = move({sb.path("m/gone.gguf"), dangling});
  expect_nothing_moved(r, "No existing model files were found to move");
  EXPECT_TRUE(is_link(dangling));

  auto file = sb.file("m/here.gguf", "here");
  // With one existing source the missing one is ignored and the move succeeds.
  r = move({sb.path("m/gone.gguf"), file});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "here.gguf").string()}));
}

TEST_F(MovePaths, ABlobListedTwiceMovesOnce) {
  auto blob = sb.file("store/blobs/sha256-abc", "layer");
  sb.link("linked-store", sb.path("store"));
  // The same blob three times, once through a linked parent folder. All three are taken as one
  // file, moved once and reported under the first path.
  auto r = move({blob, blob, sb.path("linked-store/blobs/sha256-abc")});
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "sha256-abc").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{blob.string()}));
  EXPECT_EQ(read_all(dest / "sha256-abc"), "layer");
}

// The copy of two.gguf fails, yet one and three still move. The error carries the failure of two.
TEST_F(MovePaths, TheSecondOfThreeFailingStillMovesTheOthers) {
  FaultyOps ops;
  ops.cross_device = true;
  ops.fail_copy_of = {"two.gguf"};
  auto one = sb.file("m/one.gguf", "one");
  auto two = sb.file("m/two.gguf", content_of_size(4096, 't'));
  auto three = sb.file("m/three.gguf", "three");
  // Expected freed bytes leave two out, since a failed item frees nothing.
  const std::uint64_t moved_bytes = disk_bytes_of(one) + disk_bytes_of(three);
  ASSERT_GT(disk_bytes_of(two), 0u);

  auto r = move_with(ops, {one, two, three});

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Could not move " + two.string() + " to " + dest.string() +
                         ": No space left on device");
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "one.gguf").string(),
                                                  (dest / "three.gguf").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{one.string(), three.string()}));
  // The one that failed frees nothing.
  EXPECT_EQ(r.freed_bytes, moved_bytes);
  EXPECT_EQ(read_all(two), content_of_size(4096, 't'));
  EXPECT_FALSE(is_link(two));
  EXPECT_FALSE(exists_at(dest / "two.gguf"));
  EXPECT_EQ(read_all(one), "one");
  EXPECT_EQ(read_all(three), "three");
}

// A folder copy that fails on its second shard leaves the destination empty. A second run with the
// fault cleared succeeds, so no leftover blocks the target.
TEST_F(MovePaths, AFolderCopyThatFailsMidwayLeavesTheSourceWholeAndNoTarget) {
  FaultyOps ops;
  ops.cross_device = true;
  ops.fail_copy_of = {"shard-2.bin"};
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/a/shard-1.bin", content_of_size(10000, '1'));
  sb.file("store/repo/b/shard-2.bin", content_of_size(10000, '2'));
  sb.file("store/repo/c/shard-3.bin", content_of_size(10000, '3'));
  sb.link("store/repo/latest", "b/shard-2.bin");

  auto r = move_with(ops, {folder});

  expect_nothing_moved(r, "Could not move " + folder.string() + " to " + dest.string() +
                              ": No space left on device");
  EXPECT_FALSE(exists_at(dest / "repo"));
  EXPECT_TRUE(fs::is_empty(dest));
  ASSERT_FALSE(is_link(folder));
  EXPECT_EQ(read_all(folder / "a/shard-1.bin"), content_of_size(10000, '1'));
  EXPECT_EQ(read_all(folder / "b/shard-2.bin"), content_of_size(10000, '2'));
  EXPECT_EQ(read_all(folder / "c/shard-3.bin"), content_of_size(10000, '3'));
  EXPECT_EQ(fs::read_symlink(folder / "latest"), "b/shard-2.bin");

  // Nothing is left in the way of another try.
  ops.fail_copy_of.clear();
  r = move_with(ops, {folder});
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(read_all(dest / "repo/b/shard-2.bin"), content_of_size(10000, '2'));
}

TEST_F(MovePaths, AFolderTwoThousandLevelsDeepMovesToAnotherVolumeUnderALowDescriptorLimit) {
  FaultyOps ops;
  ops.cross_device = true;
  sb.dir("store");
  // A chain of 2000 nested folders ending in a leaf, some of them read-only. made records what was
  // built, for comparison after the move.
  auto made = test::make_deep_tree(sb.path("store/deep"), 2000, "leaf");
  ASSERT_TRUE(made);
  ASSERT_GT(made->read_only_folders, 0);
  MoveResult r;
  {
    // Caps open descriptors at 64 while the 2000-level copy runs, far fewer than the depth. The
    // limit ends with the scope, before the checks.
    test::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    r = move_with(ops, {sb.path("store/deep")});
  }
  EXPECT_TRUE(r.success) << r.error.value_or("");
  // The moved tree must read back exactly as it was made, read-only folders included.
  EXPECT_EQ(test::look_at_deep_tree(dest / "deep"), *made);
  EXPECT_EQ(fs::read_symlink(sb.path("store/deep")), dest / "deep");
  ASSERT_TRUE(remove_tree(dest / "deep"));
}

TEST_F(MovePaths, AFailedMoveTwoThousandLevelsDeepIsRolledBackUnderALowDescriptorLimit) {
  FaultyOps ops;
  ops.cross_device = true;
  ops.fail_copy_of = {"leaf.bin"};
  int read_only_copies = 0;
  // Counts read-only folders already made in the partial copy just before the leaf copy fails, to
  // show the rollback had some to remove.
  ops.before_failed_copy = [&] {
    // The partial copy lives in the destination under a hidden name: a dot, the source name, then
    // .corvane-partial.
    read_only_copies = test::read_only_folders_beside_the_chain(dest / ".deep.corvane-partial");
  };
  sb.dir("store");
  auto made = test::make_deep_tree(sb.path("store/deep"), 2000, "leaf");
  ASSERT_TRUE(made);
  MoveResult r;
  {
    test::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    r = move_with(ops, {sb.path("store/deep")});
  }
  expect_nothing_moved(r, "Could not move " + sb.path("store/deep").string() + " to " +
                              dest.string() + ": No space left on device");
  // The copy had finished read-only folders when it failed; they went too.
  EXPECT_GT(read_only_copies, 0);
  EXPECT_FALSE(exists_at(dest / "deep"));
  EXPECT_TRUE(fs::is_empty(dest));
  // The source tree is whole after the rollback.
  EXPECT_EQ(test::look_at_deep_tree(sb.path("store/deep")), *made);
  ASSERT_TRUE(remove_tree(sb.path("store/deep")));
}

TEST_F(MovePaths, AFolderWithReadOnlyFoldersIsRemovedAfterItsCopy) {
  FaultyOps ops;
  ops.cross_device = true;
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/ro/inner/w.bin", "w");
  // inner is made read-only first, then ro, so no entry in either can be deleted until their modes
  // are lifted.
  ASSERT_EQ(::chmod(sb.path("store/repo/ro/inner").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(sb.path("store/repo/ro").c_str(), 0555), 0);

  auto r = move_with(ops, {folder});

  // Success means the source's read-only folders were removed after the copy.
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(read_all(dest / "repo/ro/inner/w.bin"), "w");
  EXPECT_EQ(fs::read_symlink(folder), dest / "repo");
  // The copy keeps the 0555 mode, read and search for all with no write.
  EXPECT_EQ(fs::status(dest / "repo/ro").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(remove_tree(dest / "repo"));
}

TEST_F(MovePaths, AFileCopyThatFailsMidwayLeavesNoPartialTarget) {
  FaultyOps ops;
  ops.cross_device = true;
  ops.fail_copy_of = {"model.gguf"};
  // A single 8192-byte file whose copy stops at 4096 bytes; nothing of it may remain at the
  // destination.
  auto file = sb.file("m/model.gguf", content_of_size(8192, 'm'));

  auto r = move_with(ops, {file});

  expect_nothing_moved(
      r, "Could not move " + file.string() + " to " + dest.string() + ": No space left on device");
  EXPECT_FALSE(exists_at(dest / "model.gguf"));
  EXPECT_EQ(read_all(file), content_of_size(8192, 'm'));
}

// A repository as a HuggingFace cache holds it: a big sparse blob, another
// blob, a ref and a snapshot link.
fs::path hf_repository(Sandbox& sb) {
  // Builds a repository with a 1.5 GB sparse blob marked GGUF at its start, a second blob, a ref
  // and a snapshot link to the big blob.
  auto repo = sb.dir("hub/models--org--big");
  const fs::path big = sb.sparse("hub/models--org--big/blobs/big", 1'500'000'000);
  const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "GGUF", 4, 0), 4);
  ::close(fd);
  sb.file("hub/models--org--big/blobs/other", "other blob");
  sb.file("hub/models--org--big/refs/main", "abc123");
  sb.link("hub/models--org--big/snapshots/abc123/model.safetensors", "../../blobs/big");
  return repo;
}

void append_to(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text;
}

TEST(MoveChangedSource, ASourceChangedWhileItWasCopiedStaysAndItsCopyGoes) {
  struct Case {
    const char* name;
    const char* after_copy_of;  // the file whose copy is followed by the change
    std::function<void(const fs::path& repo)> change;
    const char* changed;  // what the refusal names, below the repository
  };
  // Kept outside the cases so a descriptor opened by a change can be closed after move_paths
  // returns.
  int writer = -1;
  const Case cases[] = {
      {"a ref rewritten with its old time", "main",
       [](const fs::path& repo) {
         // Rewrites refs/main in place and restores its access and modification times, so only the
         // change time shows it.
         struct stat st;
         ::stat((repo / "refs/main").c_str(), &st);
         std::ofstream(repo / "refs/main", std::ios::in | std::ios::out) << "def456";
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (repo / "refs/main").c_str(), times, 0);
       },
       "refs/main"},
      {"a blob appended to", "other",
       [](const fs::path& repo) { append_to(repo / "blobs/other", " and more"); }, "blobs/other"},
      {"a blob open for writing", "other",
       [&writer](const fs::path& repo) {
         // Only opens the blob for writing and changes no bytes, yet the move must still be
         // refused.
         writer = ::open((repo / "blobs/other").c_str(), O_WRONLY | O_CLOEXEC);
       },
       "blobs/other"},
      {"a file added deep inside", "big",
       [](const fs::path& repo) { std::ofstream(repo / "blobs/new") << "new"; }, "blobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const fs::path dest = fs::canonical(sb.dir("external"));
    const fs::path repo = hf_repository(sb);
    FaultyOps ops;
    ops.cross_device = true;
    // Hooks are keyed by file name, so the change runs once the named file's bytes have been
    // copied.
    ops.after_copy_of[c.after_copy_of] = [&] { c.change(repo); };
    const auto before =
        std::map<std::string, std::uintmax_t>{{"big", fs::file_size(repo / "blobs/big")}};

    auto r = move_paths(dest, {repo.string()}, true, ops);
    // Closed after each case, so the next case starts with no writer.
    if (writer >= 0) ::close(writer);
    writer = -1;

    const std::string changed = (repo / c.changed).string();
    expect_nothing_moved(r, "Cannot move " + repo.string() + ": " + changed +
                                " changed while it was copied; nothing was moved");
    // failure_states tells what is left: the source was not moved and is untouched.
    EXPECT_EQ(r.failure_states,
              (std::vector<std::string>{repo.string() + ": not moved: " + changed +
                                        " changed while it was copied; the old copy is "
                                        "untouched"}));
    EXPECT_TRUE(fs::is_empty(dest));
    // No journal entry remains, so a later start has nothing to recover.
    EXPECT_FALSE(journal_exists());
    ASSERT_FALSE(is_link(repo));
    EXPECT_EQ(fs::file_size(repo / "blobs/big"), before.at("big"));
    EXPECT_EQ(fs::read_symlink(repo / "snapshots/abc123/model.safetensors"), "../../blobs/big");
    if (std::string(c.name) == "a ref rewritten with its old time") {
      EXPECT_EQ(read_all(repo / "refs/main"), "def456");
    }
    if (std::string(c.name) == "a blob appended to") {
      EXPECT_EQ(read_all(repo / "blobs/other"), "other blob and more");
    }
  }
}

TEST_F(MovePaths, AFileWrittenWhileItWasCopiedStays) {
  FaultyOps ops;
  ops.cross_device = true;
  auto file = sb.file("m/model.gguf", content_of_size(50'000, 'm'));
  // Appends to the file as soon as its bytes are copied, so the copy no longer matches the source.
  ops.after_copy_of["model.gguf"] = [&] { append_to(file, "tail"); };

  auto r = move_with(ops, {file});

  expect_nothing_moved(r, "Cannot move " + file.string() + ": " + file.string() +
                              " changed while it was copied; nothing was moved");
  EXPECT_EQ(read_all(file), content_of_size(50'000, 'm') + "tail");
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_FALSE(journal_exists());
}

TEST_F(MovePaths, SomethingThatAppearsAtTheTargetDuringTheMoveIsLeftAlone) {
  FaultyOps ops;
  ops.cross_device = true;
  // Creates the target folder with a foreign file just before any rename. The rename into place
  // then fails with File exists, and the foreign content stays.
  ops.before_rename = [](const fs::path& to) {
    fs::create_directories(to);
    std::ofstream(to / "theirs") << "not ours";
  };
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/mine", "mine");

  auto r = move_with(ops, {folder});

  expect_nothing_moved(
      r, "Could not move " + folder.string() + " to " + dest.string() + ": File exists");
  EXPECT_EQ(read_all(dest / "repo/theirs"), "not ours");
  EXPECT_EQ(read_all(folder / "mine"), "mine");
}

TEST_F(MovePaths, ASourceThatCannotBeRemovedAfterCopyingFailsTheItemAndKeepsTheCopy) {
  FaultyOps ops;
  ops.cross_device = true;
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/w", "w");
  auto file = sb.file("store/f", "f");
  // Removal, and by FaultyOps::rename also renaming aside, fails for both sources. Each copy stays
  // at the destination, each source stays whole, and the error reports the first item.
  ops.fail_remove_of = {folder.string(), file.string()};

  auto r = move_with(ops, {folder, file});

  expect_nothing_moved(
      r, "Could not move " + folder.string() + " to " + dest.string() + ": Permission denied");
  EXPECT_EQ(read_all(dest / "repo/w"), "w");
  EXPECT_EQ(read_all(folder / "w"), "w");
  EXPECT_EQ(read_all(dest / "f"), "f");
  EXPECT_EQ(read_all(file), "f");
}

// Same volume, with no cross_device. a is moved before its link fails, so a is gone from its old
// place while b still gets its link.
TEST_F(MovePaths, ALinkThatCannotBeMadeLeavesTheItemMoved) {
  FaultyOps ops;
  auto a = sb.file("m/a.gguf", "a");
  auto b = sb.file("m/b.gguf", "b");
  ops.fail_link_at = {a.string()};

  auto r = move_with(ops, {a, b});

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Moved OK but symlink failed at " + a.string() + ": Read-only file system");
  EXPECT_EQ(r.moved_to,
            (std::vector<std::string>{(dest / "a.gguf").string(), (dest / "b.gguf").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{b.string()}));
  EXPECT_EQ(r.freed_bytes, 0u);  // one volume
  EXPECT_FALSE(exists_at(a));
  EXPECT_EQ(read_all(dest / "a.gguf"), "a");
}

TEST(MoveFileCopy, FallsBackToPlainReadsWhereTheKernelCannotCopy) {
  Sandbox sb;
  const std::string data = content_of_size(20000, 'p');
  auto file = sb.file("src.bin", data);
  int from = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_GE(from, 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe can take 64 KiB without a reader; copy_file_range refuses pipes.
  MoveFileOps ops;
  EXPECT_EQ(ops.copy_bytes(from, pipe_fds[1], file), 0);
  ::close(pipe_fds[1]);
  // Asks for more than was written, so any extra bytes would show. The write end is closed, so the
  // read does not wait for more.
  std::string got(30000, '\0');
  ssize_t n = ::read(pipe_fds[0], got.data(), got.size());
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(got, data);
  ::close(pipe_fds[0]);
  ::close(from);
}

// Where a move that is cut off stops: the process dies as this call is made.
enum class CutAt { kMidCopy, kAfterCopy, kAfterPlacing, kAfterSettingAside, kAfterLinking };

// Real file operations across "volumes" that end the process at one point
// (after letting it pass `passes` times).
class DyingOps final : public MoveFileOps {
 public:
  // passes counts how many times the cut point is let through before the process ends.
  explicit DyingOps(CutAt at, int passes = 0) : at_(at), passes_(passes) {}

  // EXDEV between folders forces the copy path. With kAfterCopy it dies as the partial copy is
  // about to be renamed into place; with kAfterPlacing, as the source is about to be renamed
  // aside. Either way it dies before that rename happens.
  int rename(const fs::path& from, const fs::path& to) override {
    if (from.parent_path() != to.parent_path()) return EXDEV;
    if (at_ == CutAt::kAfterCopy && from.filename().string().ends_with(".corvane-partial")) cut();
    if (at_ == CutAt::kAfterPlacing && to.filename().string().ends_with(".corvane-moving")) cut();
    return MoveFileOps::rename(from, to);
  }
  int link(const fs::path&, const fs::path&) override { return EXDEV; }
  // With kMidCopy, passes full copies go through. The next copy writes 2048 bytes and exits with
  // 0, so the parent sees a cut; it exits with 2 if that write fails. Other cut points copy
  // normally.
  int copy_bytes(int from_fd, int to_fd, const fs::path& source) override {
    if (at_ != CutAt::kMidCopy || passes_-- > 0)
      return MoveFileOps::copy_bytes(from_fd, to_fd, source);
    std::string half(2048, '\0');
    if (::read(from_fd, half.data(), half.size()) < 0 ||
        ::write(to_fd, half.data(), half.size()) < 0)
      ::_exit(2);
    ::_exit(0);
  }
  // Making the old place's link follows the set-aside step, so a cut here leaves the source set
  // aside but not yet linked.
  int symlink(const fs::path& target, const fs::path& at) override {
    if (at_ == CutAt::kAfterSettingAside) cut();
    return MoveFileOps::symlink(target, at);
  }
  // Removal of the set-aside source follows the link, so a cut here leaves it linked but not yet
  // removed.
  int remove_file(const fs::path& path) override {
    if (at_ == CutAt::kAfterLinking) cut();
    return MoveFileOps::remove_file(path);
  }
  int remove_folder(const fs::path& path) override {
    if (at_ == CutAt::kAfterLinking) cut();
    return MoveFileOps::remove_folder(path);
  }

 private:
  // Lets passes calls through, then exits with 0; with 0 passes the first call dies. _exit runs no
  // destructors or exit handlers, so nothing is cleaned up, as in a crash.
  void cut() {
    if (passes_-- <= 0) ::_exit(0);
  }
  CutAt at_;
  int passes_;
};

// Runs a move in a child process that dies where `ops` cut it; true when it
// died there.
bool move_and_die(const fs::path& dest, const std::vector<fs::path>& sources, DyingOps ops,
                  const std::vector<ModelToMove>& models = {}) {
  // The child runs the move with the dying operations. Only an exit status of 0, which comes from
  // a cut, counts as dying where intended.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> texts;
    for (const auto& s : sources) texts.push_back(s.string());
    (void)move_paths(dest, texts, true, ops, models);
    ::_exit(3);  // the move went through: it was never cut off
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The same for one source and a cut at `at`.
bool move_and_die(const fs::path& dest, const fs::path& source, CutAt at) {
  // Uses DyingOps with no passes, so the first arrival at the cut point ends the child.
  return move_and_die(dest, std::vector<fs::path>{source}, DyingOps(at));
}

// Every file and link below a folder (or the file itself) with its content.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  // Maps each relative path to its bytes, "-> " plus the link text for links, or "/" for anything
  // else. A plain file maps "" to its bytes, so trees compare byte for byte.
  std::map<std::string, std::string> out;
  if (!fs::is_directory(top)) {
    out[""] = read_all(top);
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = e.path().lexically_relative(top).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = read_all(e.path());
    else
      out[rel] = "/";
  }
  return out;
}

TEST(CutOffMoves, AreFinishedOrRolledBackAtTheNextStartWithTheSameBytes) {
  struct Case {
    const char* name;
    CutAt at;
    const char* step;  // what the journal says at the cut
    bool finished;     // the next start finishes the move (else rolls it back)
  };
  const Case cases[] = {
      {"in the middle of the copy", CutAt::kMidCopy, "started", false},
      {"after the copy", CutAt::kAfterCopy, "copied", true},
      {"after the rename into place", CutAt::kAfterPlacing, "placed", true},
      {"after the source was set aside", CutAt::kAfterSettingAside, "set-aside", true},
      {"after the link", CutAt::kAfterLinking, "linked", true},
  };
  // Every cut point runs once for a single file and once for a folder holding a link.
  for (const bool folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (folder ? " (folder)" : " (file)"));
      Sandbox sb;
      const fs::path dest = fs::canonical(sb.dir("external"));
      fs::path source;
      if (folder) {
        source = sb.dir("store/repo");
        sb.file("store/repo/a/one.bin", content_of_size(300'000, '1'));
        sb.file("store/repo/two.bin", content_of_size(5000, '2'));
        sb.link("store/repo/latest", "a/one.bin");
      } else {
        source = sb.file("store/model.gguf", content_of_size(300'000, 'g'));
      }
      const auto before = tree_of(source);
      const fs::path target = dest / source.filename();

      // The child must die at the cut, not finish or fail otherwise.
      ASSERT_TRUE(move_and_die(dest, source, c.at));

      // Cut off: the journal holds the step reached and nothing is lost.
      auto entries = journal_entries();
      ASSERT_EQ(entries.size(), 1u);
      // The journal names the last step reached, e.g. "copied" after a cut as the partial copy is
      // renamed into place.
      EXPECT_EQ(step_name(entries[0].step), c.step);
      EXPECT_EQ(entries[0].source, source);
      EXPECT_EQ(entries[0].target, target);
      // At every cut the source is either still in place or at its set-aside name.
      EXPECT_TRUE(exists_at(source) || exists_at(entries[0].aside));
      // CutAt values are ordered by step, so from kAfterPlacing on the target already holds the
      // full tree.
      if (c.at >= CutAt::kAfterPlacing) {
        EXPECT_EQ(tree_of(target), before);
      }

      auto recovered = recover_moves();

      ASSERT_EQ(recovered.size(), 1u);
      // Only a cut mid-copy is rolled back; from "copied" on the move is finished.
      EXPECT_EQ(recovered[0].finished, c.finished);
      EXPECT_EQ(recovered[0].error, std::nullopt);
      EXPECT_FALSE(journal_exists());
      EXPECT_FALSE(exists_at(entries[0].partial));
      EXPECT_FALSE(exists_at(entries[0].aside));
      if (c.finished) {
        EXPECT_TRUE(recovered[0].linked);
        ASSERT_TRUE(is_link(source));
        EXPECT_EQ(fs::read_symlink(source), target);
        EXPECT_EQ(tree_of(target), before);
      } else {
        EXPECT_FALSE(is_link(source));
        EXPECT_FALSE(exists_at(target));
        EXPECT_TRUE(fs::is_empty(dest));
      }
      // Whether rolled back or finished through the link, the source path reads exactly as before.
      EXPECT_EQ(tree_of(source), before);
      // A second start finds nothing more to do.
      EXPECT_TRUE(recover_moves().empty());
    }
  }
}

// A program that rewrites a file in place and puts its modification time
// back (as tools that sync or restore files do) leaves only the change time
// moved. Recovery of a move cut off after its copy must see that and keep
// the newer source, not finish the move with the older copy.
TEST(CutOffMoves, ASourceRewrittenWithItsOldTimesAfterTheCopyIsKept) {
  Sandbox sb;
  const fs::path dest = fs::canonical(sb.dir("external"));
  const fs::path source = sb.file("store/model.gguf", content_of_size(300'000, 'g'));
  ASSERT_TRUE(move_and_die(dest, source, CutAt::kAfterCopy));
  ASSERT_EQ(journal_entries().size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // Waits so the rewrite's change time differs from the one recorded when the copy was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(source, std::ios::in | std::ios::out) << "rewritten";
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Restores access and modification times, leaving only the change time to show the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const std::string now = read_all(source);
  ASSERT_TRUE(now.starts_with("rewritten"));

  auto recovered = recover_moves();

  ASSERT_EQ(recovered.size(), 1u);
  // Recovery keeps the rewritten source and drops the older copy instead of finishing the move.
  EXPECT_FALSE(recovered[0].finished);
  EXPECT_FALSE(is_link(source));
  EXPECT_EQ(read_all(source), now);
  EXPECT_FALSE(journal_exists());
}

TEST_F(MovePaths, AMoveCutOffAfterItsCopyIsFinishedByTheNextMoveOfTheSameSource) {
  auto file = sb.file("m/model.gguf", content_of_size(70'000, 'r'));
  const std::uint64_t on_disk = disk_bytes_of(file);
  // Cut with the copy in place but the source not yet set aside, so the target already exists.
  ASSERT_TRUE(move_and_die(dest, file, CutAt::kAfterPlacing));
  ASSERT_TRUE(exists_at(dest / "model.gguf"));

  FaultyOps ops;
  ops.cross_device = true;
  // The next ordinary move finds the journal entry and finishes it instead of refusing the
  // existing target. It reports the full freed bytes.
  auto r = move_with(ops, {file});

  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "model.gguf").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(r.freed_bytes, on_disk);
  EXPECT_TRUE(r.failure_states.empty());
  EXPECT_EQ(read_all(file), content_of_size(70'000, 'r'));
  EXPECT_FALSE(journal_exists());
}

TEST_F(MovePaths, ASourceThatCouldNotBeRemovedSaysBothCopiesAreWholeAndARetryFinishes) {
  FaultyOps ops;
  ops.cross_device = true;
  auto folder = sb.dir("store/repo");
  sb.file("store/repo/w", "w");
  ops.fail_remove_of = {folder.string()};
  const std::uint64_t on_disk = disk_bytes_of(folder);

  auto r = move_with(ops, {folder});

  EXPECT_EQ(r.error,
            "Could not move " + folder.string() + " to " + dest.string() + ": Permission denied");
  EXPECT_EQ(
      r.failure_states,
      (std::vector<std::string>{folder.string() + ": copied but the old copy could not be removed: "
                                                  "Permission denied; both copies are complete"}));
  ASSERT_EQ(journal_entries().size(), 1u);
  // The copy is in place but the source was never removed, so the entry stays at "placed".
  EXPECT_EQ(step_name(journal_entries()[0].step), "placed");

  // Without the journal's word the target would be refused as taken.
  ops.fail_remove_of.clear();
  r = move_with(ops, {folder});

  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "repo").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{folder.string()}));
  // The retry frees the source's bytes, just as a single clean move would.
  EXPECT_EQ(r.freed_bytes, on_disk);
  EXPECT_EQ(fs::read_symlink(folder), dest / "repo");
  EXPECT_EQ(read_all(dest / "repo/w"), "w");
  EXPECT_FALSE(journal_exists());
}

TEST_F(MovePaths, ATargetWithTheSameBytesIsTakenAsTheCopyAndOneThatDiffersIsRefused) {
  FaultyOps ops;
  ops.cross_device = true;
  const std::string data = content_of_size(100'000, 's');
  auto same = sb.file("m/same.gguf", data);
  sb.file("external/same.gguf", data);
  auto other = sb.file("m/other.gguf", data);
  std::string changed = data;
  // Flips the lowest bit of the last byte, so the two targets differ in exactly one byte.
  changed[99'999] ^= 1;
  sb.file("external/other.gguf", changed);

  auto r = move_with(ops, {other});
  expect_nothing_moved(r, "Destination already exists: " + (dest / "other.gguf").string());
  EXPECT_EQ(read_all(other), data);

  // A target with identical bytes is taken as the copy, and the move completes with a link.
  r = move_with(ops, {same});
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(fs::read_symlink(same), dest / "same.gguf");
  EXPECT_EQ(read_all(same), data);
}

TEST_F(MovePaths, TheOtherFailuresSayWhatWasLeft) {
  FaultyOps ops;
  ops.cross_device = true;
  ops.fail_copy_of = {"a.gguf"};
  auto a = sb.file("m/a.gguf", content_of_size(4096, 'a'));
  auto b = sb.file("m/b.gguf", "b");
  ops.fail_link_at = {b.string()};

  auto r = move_with(ops, {a, b});

  // Each failed item gets its own line: a was never moved, while b was moved but left without a
  // link.
  EXPECT_EQ(r.failure_states,
            (std::vector<std::string>{
                a.string() + ": not moved: No space left on device; the old copy is untouched",
                b.string() +
                    ": moved, but the link at the old place could not be made: "
                    "Read-only file system; the copy at " +
                    (dest / "b.gguf").string() + " is complete"}));
  EXPECT_FALSE(journal_exists());
}

TEST_F(MovePaths, ASetAsideSourceThatCannotBeRemovedStaysInTheJournalUntilItCan) {
  FaultyOps ops;
  ops.cross_device = true;
  auto file = sb.file("m/a.gguf", "a");
  // The set-aside name is a dot, the file name and .corvane-moving, beside the source.
  const fs::path aside = sb.path("m/.a.gguf.corvane-moving");
  ops.fail_remove_of = {aside.string()};

  auto r = move_with(ops, {file});

  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Moved OK but the old copy could not be removed: " + aside.string() +
                         ": Permission denied");
  EXPECT_EQ(r.moved_to, (std::vector<std::string>{(dest / "a.gguf").string()}));
  EXPECT_EQ(r.symlinks_created, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(r.failure_states,
            (std::vector<std::string>{file.string() + ": moved, but the set-aside old copy " +
                                      aside.string() +
                                      " could not be removed: Permission denied; both copies "
                                      "are complete"}));
  EXPECT_EQ(read_all(aside), "a");
  // The item counts as moved and linked, yet it stays journaled while its set-aside copy remains.
  ASSERT_TRUE(journal_exists());

  // A later recovery, with removal working again, deletes the set-aside copy and clears the
  // journal.
  auto recovered = recover_moves();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(recovered[0].finished);
  EXPECT_FALSE(exists_at(aside));
  EXPECT_FALSE(journal_exists());
  EXPECT_EQ(read_all(file), "a");
}

TEST_F(MovePaths, NothingIsRecoveredWhileAMoveIsRunning) {
  auto file = sb.file("m/model.gguf", "model");
  ASSERT_TRUE(move_and_die(dest, file, CutAt::kAfterSettingAside));
  {
    // While this handle is alive recover_moves returns nothing and the entry stays. Once the scope
    // ends, the same entry is recovered.
    auto running = MovesRunning::share();
    ASSERT_TRUE(running);
    EXPECT_TRUE(recover_moves().empty());
    EXPECT_EQ(journal_entries().size(), 1u);
  }
  EXPECT_EQ(recover_moves().size(), 1u);
  EXPECT_EQ(read_all(file), "model");
}

TEST(CutOffMoves, APathFinishedByRecoveryIsLoggedWithItsModelAndMovesBack) {
  Sandbox sb;
  const fs::path dest = fs::canonical(sb.dir("external"));
  auto first = sb.file("m/a.gguf", content_of_size(5000, 'a'));
  auto second = sb.file("m/b.gguf", content_of_size(6000, 'b'));
  // Ties both paths to one model, so the move log records them under one entry with its id, name
  // and size.
  const std::vector<ModelToMove> models = {
      {"custom-x", "X", "custom", 11'000, {first.string(), second.string()}}};

  // The first path moves whole; the run dies as the second is set aside.
  ASSERT_TRUE(move_and_die(dest, {first, second}, DyingOps(CutAt::kAfterPlacing, 1), models));
  auto logged = MoveLog::read().value();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].paths.size(), 1u);

  auto recovered = recover_moves();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_TRUE(recovered[0].finished);

  // Recovery adds the finished second path to the same log entry, with its link marked as left.
  logged = MoveLog::read().value();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].model_id, "custom-x");
  EXPECT_EQ(logged[0].model_name, "X");
  EXPECT_EQ(logged[0].size_bytes, 11'000u);
  ASSERT_EQ(logged[0].paths.size(), 2u);
  EXPECT_EQ(logged[0].paths[1].from, second.string());
  EXPECT_EQ(logged[0].paths[1].to, (dest / "b.gguf").string());
  EXPECT_TRUE(logged[0].paths[1].link_left);

  // Moving the logged entry back restores both files and removes the entry from the log.
  auto back = move_back(logged[0].id);
  EXPECT_TRUE(back.success) << back.error.value_or("");
  EXPECT_FALSE(is_link(first));
  EXPECT_FALSE(is_link(second));
  EXPECT_EQ(read_all(first), content_of_size(5000, 'a'));
  EXPECT_EQ(read_all(second), content_of_size(6000, 'b'));
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_TRUE(MoveLog::read().value().empty());
}

// Access and modification times of a path itself (links not followed).
std::pair<std::int64_t, std::int64_t> times_of(const fs::path& p) {
  // Both times in nanoseconds, for exact comparison.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << p;
  return {st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

std::uint64_t allocated(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << p;
  // st_blocks in 512-byte units: the bytes the file really takes, far below its size for a sparse
  // file.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::string eight_bytes_at(const fs::path& file, off_t offset) {
  std::string out(8, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Returns the marker text on any failure, so a comparison fails with readable output instead of
  // stale bytes.
  if (fd < 0 || ::pread(fd, out.data(), out.size(), offset) != 8) out = "unreadable";
  if (fd >= 0) ::close(fd);
  return out;
}

// A sparse file with eight marked bytes at its start, middle and end.
constexpr std::uint64_t kSparseSize = 2'000'000'000;
// Eight-byte marks at the start, at offset 1,000,000,000 and in the last eight bytes of the
// 2,000,000,000-byte file.
const std::vector<std::pair<off_t, std::string>> kMarks = {
    {0, "GGUF-one"}, {off_t{1'000'000'000}, "middle!!"}, {off_t{kSparseSize - 8}, "the-end."}};

fs::path marked_sparse(const Sandbox& sb, std::string_view relative) {
  // Everything between the marks stays a hole.
  const fs::path file = sb.sparse(relative, kSparseSize);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (const auto& [offset, text] : kMarks) EXPECT_EQ(::pwrite(fd, text.data(), 8, offset), 8);
  ::close(fd);
  return file;
}

TEST(TreeCopy, KeepsHolesAndTimesAndLeavesTheSourcesAccessTimes) {
  Sandbox sb;
  ShmFolder shm;
  auto repo = sb.dir("repo");
  const fs::path big = marked_sparse(sb, "repo/big.gguf");
  sb.file("repo/small.json", "{}");
  sb.link("repo/current", "big.gguf");
  // Read since it changed, the access time would move even on relatime.
  const struct timespec times[2] = {{1'000'000'000, 5}, {1'500'000'000, 7}};
  // The empty name sets the times of the repo folder itself. AT_SYMLINK_NOFOLLOW sets the link's
  // own times.
  for (const char* name : {"big.gguf", "small.json", "current", ""})
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const auto before = std::map<std::string, std::pair<std::int64_t, std::int64_t>>{
      {"big.gguf", times_of(repo / "big.gguf")},
      {"small.json", times_of(repo / "small.json")},
      {"current", times_of(repo / "current")}};
  // Under 1 MiB allocated confirms the source really is sparse.
  ASSERT_LT(allocated(big), 1u << 20);

  std::vector<fs::path> targets = {sb.path("copy")};
  // Copies once within the sandbox's file system, and again to tmpfs when /dev/shm could be
  // created.
  if (!shm.path().empty()) targets.push_back(shm.path() / "copy");  // another file system
  for (const auto& to : targets) {
    SCOPED_TRACE(to);
    CopyOps ops;
    CopyRecord record;
    ASSERT_TRUE(copy_tree(repo, to, ops, &record));

    EXPECT_EQ(fs::file_size(to / "big.gguf"), kSparseSize);
    // The copy keeps the holes: full size, under 1 MiB on disk.
    EXPECT_LT(allocated(to / "big.gguf"), 1u << 20);
    for (const auto& [name, t] : before) {
      SCOPED_TRACE(name);
      // Reading a file's bytes leaves its access time; reading a link's text
      // (no model's bytes) may move the link's.
      if (name != "current") {
        EXPECT_EQ(times_of(repo / name), t);
        EXPECT_EQ(times_of(to / name), t);  // kept on the copy
      } else {
        EXPECT_EQ(times_of(to / name).second, t.second);
      }
    }
    EXPECT_EQ(times_of(to).second, times_of(repo).second);
    for (const auto& [offset, text] : kMarks)
      EXPECT_EQ(eight_bytes_at(to / "big.gguf", offset), text);
    EXPECT_EQ(read_all(to / "small.json"), "{}");
    // Four records: the folder, the two files and the link.
    EXPECT_EQ(record.size(), 4u);
    // Freed bytes sum the allocated bytes of every recorded entry, counted on the source.
    EXPECT_EQ(freed_by_removing(record), allocated(repo) + allocated(big) +
                                             allocated(repo / "small.json") +
                                             allocated(repo / "current"));
  }
}

TEST(TreeCopy, ReadsAFileOfAnotherOwnerWithoutAccessTimeProtection) {
  Sandbox sb;
  const fs::path file = sb.file("theirs.bin", content_of_size(10'000, 't'));
  // Gives the file to another owner, so the copying process is not its owner.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const fs::path to = sb.path("copy.bin");
  CORVANE_EXPECT_CHILD(test::run_in_child([&]() -> std::string {
    // Without the power to act as any file's owner, O_NOATIME is refused.
    if (auto dropped = test::drop_file_capabilities(); !dropped.empty()) return dropped;
    CopyOps ops;
    if (auto copied = copy_tree(file, to, ops); !copied) return copied.error().message;
    return read_all(to) == content_of_size(10'000, 't') ? "" : "the copy differs";
  }));
}

TEST(MoveFreedBytes, ASparseModelMovedToAnotherDriveFreesWhatItTookThere) {
  Sandbox sb;
  ShmFolder shm;
  struct stat home_st, shm_st;
  if (shm.path().empty() || ::stat(sb.root().c_str(), &home_st) != 0 ||
      ::stat(shm.path().c_str(), &shm_st) != 0 || home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs a writable /dev/shm on a different file system than " << sb.root();
  const fs::path dest = fs::canonical(shm.path());
  const fs::path model = marked_sparse(sb, "m/big.gguf");
  const std::uint64_t on_disk = allocated(model);

  auto r = move_paths(dest, {model.string()}, true);

  EXPECT_TRUE(r.success) << r.error.value_or("");
  // The freed amount is what the sparse file took on disk, not its 2 GB size.
  EXPECT_EQ(r.freed_bytes, on_disk);
  EXPECT_LT(allocated(dest / "big.gguf"), 1u << 20);
  EXPECT_EQ(fs::file_size(dest / "big.gguf"), kSparseSize);
  // The marks still read correctly through the link at the old path.
  for (const auto& [offset, text] : kMarks) EXPECT_EQ(eight_bytes_at(model, offset), text);
}

TEST(MoveJournalText, ComesBackTheSameWithPathsThatAreNotUtf8) {
  MoveJournalEntry e;
  e.id = "12-0-5";
  e.source = std::string("/home/u/m\xff\x01odel");
  e.target = "/mnt/e/model";
  e.partial = "/mnt/e/.model.corvane-partial";
  e.aside = std::string("/home/u/.m\xff\x01odel.corvane-moving");
  e.step = MoveStep::kSetAside;
  e.symlink = true;
  // The largest 64-bit inode number must survive the text round trip.
  e.source_identity = {2049, 18446744073709551615ULL};
  e.source_size = 5;
  e.source_modified_ns = 1'700'000'000'123'456'789;
  e.source_changed_ns = 1'700'000'001'987'654'321;
  e.copy_identity = FileIdentity{40, 7};
  e.freed_bytes = 1'500'000'256;
  e.log = MoveLogNote{"hf-x-1-0",
                      "hf-x",
                      "org/x",
                      "huggingface",
                      9,
                      1'700'000'000,
                      std::string("/home/u/m\xff\x01odel")};
  MoveJournalEntry plain = e;
  plain.id = "12-1-5";
  plain.source = "/home/u/x";
  plain.aside = "/home/u/.x.corvane-moving";
  plain.step = MoveStep::kStarted;
  plain.copy_identity.reset();
  plain.freed_bytes.reset();
  plain.log.reset();
  plain.source_changed_ns.reset();  // as journals written before it was kept

  const std::string text = move_journal_text({e, plain});
  auto back = parse_move_journal(text);

  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].source, e.source);
  EXPECT_EQ((*back)[0].aside, e.aside);
  EXPECT_EQ((*back)[0].step, MoveStep::kSetAside);
  EXPECT_EQ((*back)[0].source_identity, e.source_identity);
  EXPECT_EQ((*back)[0].source_modified_ns, e.source_modified_ns);
  EXPECT_EQ((*back)[0].source_changed_ns, e.source_changed_ns);
  EXPECT_EQ((*back)[0].copy_identity, e.copy_identity);
  EXPECT_EQ((*back)[0].freed_bytes, e.freed_bytes);
  EXPECT_EQ((*back)[0].log, e.log);
  EXPECT_EQ((*back)[1].freed_bytes, std::nullopt);
  EXPECT_EQ((*back)[1].log, std::nullopt);
  EXPECT_EQ((*back)[1].source, plain.source);
  EXPECT_EQ((*back)[1].copy_identity, std::nullopt);
  EXPECT_EQ((*back)[1].source_changed_ns, std::nullopt);
  // A path made only of ordinary characters is stored as a plain JSON string.
  EXPECT_EQ(nlohmann::json::parse(text)["moves"][1]["source"], "/home/u/x");
  // Rejects empty text, a top-level array, an entry missing its fields and moves given as an
  // object.
  for (const char* bad : {"", "[]", R"({"moves":[{"id":"x"}]})", R"({"moves":{}})"})
    EXPECT_EQ(parse_move_journal(bad), std::nullopt) << bad;
}

TEST(MoveResultJson, KeysInOrderWithNullError) {
  MoveResult r;
  r.success = true;
  r.moved_to = {"/e/a"};
  r.symlinks_created = {"/h/a"};
  // The largest 64-bit value must print as an exact integer.
  r.freed_bytes = 18446744073709551615ULL;
  EXPECT_EQ(dump_compact(to_json(r)),
            R"({"success":true,"movedTo":["/e/a"],"symlinksCreated":["/h/a"],)"
            R"("freedBytes":18446744073709551615,"error":null,"errorCode":null})");
  // A validation failure carries a numeric errorCode even though no system error occurred.
  EXPECT_EQ(
      dump_compact(to_json(MoveResult{false, {}, {}, 0, "Destination must be an existing folder"})),
      R"({"success":false,"movedTo":[],"symlinksCreated":[],"freedBytes":0,)"
      R"("error":"Destination must be an existing folder","errorCode":65536})");
  MoveResult failed_part_way{false, {}, {}, 0, "Could not move /h/a to /e: Permission denied"};
  failed_part_way.failure_states = {"/h/a: copied but ..."};
  // EACCES is written as its number, 13 on Linux, after failureStates.
  failed_part_way.error_code = EACCES;
  // The code comes last: fields are only ever appended.
  EXPECT_EQ(dump_compact(to_json(failed_part_way)),
            R"({"success":false,"movedTo":[],"symlinksCreated":[],"freedBytes":0,)"
            R"("error":"Could not move /h/a to /e: Permission denied",)"
            R"("failureStates":["/h/a: copied but ..."],"errorCode":13})");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(SubfolderNames, EveryRecordGetsANameEveryDriveAccepts) {
  struct Case {
    std::vector<std::string> records;
    std::vector<std::string> folders;
  };
  // Colons and slashes become dashes. Names equal apart from case get " (2)", " (3)". Empty or
  // dot-only names become "model", and control characters become dashes. Surrounding spaces and
  // dots are trimmed, and names are capped at 240 bytes.
  const Case cases[] = {
      {{"llama3.1:70b", "org/model"}, {"llama3.1-70b", "org-model"}},
      // Names that differ only in case are one name on FAT and exFAT.
      {{"step-15000", "Step-15000", "step-15000"},
       {"step-15000", "Step-15000 (2)", "step-15000 (3)"}},
      {{"..", " . ", "", "a\tb\x01"}, {"model", "model (2)", "model (3)", "a-b-"}},
      {{"  .hidden name. ", "what?*<>|\"\\"}, {"hidden name", "what-------"}},
      {{std::string(300, 'x')}, {std::string(240, 'x')}},
      // Never cut inside a character.
      {{std::string(239, 'x') + "\xc3\xa9xyz"}, {std::string(239, 'x')}},
  };
  // The records are named together, so a duplicate is numbered by its place in the list.
  for (const auto& c : cases) EXPECT_EQ(subfolder_names(c.records), c.folders);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

enum class CancelAt {
  kBeforeStart,
  kMidCopy,
  kAfterCopy,
  kAsSettingAside,
  kAfterSettingAside,
  kAfterLinking
};

// Real file operations across "volumes" that cancel the move's token at one
// point of the move of `name`, then go on as usual.
class CancellingOps final : public MoveFileOps {
 public:
  // name is the file or folder name whose move is cancelled; the token is held by reference and
  // shared with move_paths.
  CancellingOps(CancelAt at, WorkToken& work, std::string name)
      : at_(at), work_(work), name_(std::move(name)) {}

  // Cancels as the partial copy of name is renamed into place, or as the source is renamed to its
  // set-aside name, and then lets the rename go on.
  int rename(const fs::path& from, const fs::path& to) override {
    if (from.parent_path() != to.parent_path()) return EXDEV;
    if (at_ == CancelAt::kAfterCopy && from.filename() == "." + name_ + ".corvane-partial")
      work_.cancel();
    if (at_ == CancelAt::kAsSettingAside && to.filename() == "." + name_ + ".corvane-moving")
      work_.cancel();
    return MoveFileOps::rename(from, to);
  }
  int link(const fs::path&, const fs::path&) override { return EXDEV; }
  // Cancels at the copy of any file whose path contains name, then copies it anyway, so the mover
  // itself must notice the cancel.
  int copy_bytes(int from_fd, int to_fd, const fs::path& source) override {
    if (at_ == CancelAt::kMidCopy && source.native().find(name_) != std::string::npos)
      work_.cancel();
    return MoveFileOps::copy_bytes(from_fd, to_fd, source);
  }
  int symlink(const fs::path& target, const fs::path& at) override {
    if (at_ == CancelAt::kAfterSettingAside && at.filename() == name_) work_.cancel();
    return MoveFileOps::symlink(target, at);
  }
  // Cancels at the first removal of any path, which comes after the link was made.
  int remove_file(const fs::path& path) override {
    if (at_ == CancelAt::kAfterLinking) work_.cancel();
    return MoveFileOps::remove_file(path);
  }
  int remove_folder(const fs::path& path) override {
    if (at_ == CancelAt::kAfterLinking) work_.cancel();
    return MoveFileOps::remove_folder(path);
  }

 private:
  CancelAt at_;
  WorkToken& work_;
  std::string name_;
};

// A move to another drive stopped at each of its steps: until its source is
// set aside, the copy stops and goes and the source stays as it was; from
// there on the source's move is finished. The next source is never touched,
// and the journal is empty either way.
TEST(CancelledMoves, StopTheCopyAndKeepTheSourceUntilItIsSetAside) {
  struct Case {
    const char* name;
    CancelAt at;
    bool first_moved;
  };
  const Case cases[] = {
      {"before the move starts", CancelAt::kBeforeStart, false},
      {"in the middle of the copy", CancelAt::kMidCopy, false},
      {"after the copy, as it is renamed into place", CancelAt::kAfterCopy, false},
      {"as the source is being set aside", CancelAt::kAsSettingAside, true},
      {"after the source was set aside", CancelAt::kAfterSettingAside, true},
      {"after the link", CancelAt::kAfterLinking, true},
  };
  for (const bool folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (folder ? " (folder)" : " (file)"));
      Sandbox sb;
      const fs::path dest = fs::canonical(sb.dir("external"));
      fs::path source;
      if (folder) {
        source = sb.dir("store/repo");
        sb.file("store/repo/a/one.bin", content_of_size(300'000, '1'));
        sb.file("store/repo/two.bin", content_of_size(5000, '2'));
        sb.link("store/repo/latest", "a/one.bin");
      } else {
        source = sb.file("store/model.gguf", content_of_size(300'000, 'g'));
      }
      // A second source, queued after the cancelled one, must never be touched.
      const fs::path second = sb.file("store/second.bin", content_of_size(7000, 's'));
      const auto before = tree_of(source);
      const auto second_before = tree_of(second);

      WorkToken work;
      // Cancelled before the call, so move_paths must stop before its first step.
      if (c.at == CancelAt::kBeforeStart) work.cancel();
      CancellingOps ops(c.at, work, source.filename().string());
      // The token is the last argument; the same token is cancelled from inside the operations.
      const MoveResult r =
          move_paths(dest, {source.string(), second.string()}, true, ops, {}, &work);

      EXPECT_TRUE(r.cancelled);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "Cancelled.");
      EXPECT_FALSE(journal_exists());
      // Exactly one item counts as moved once its source had been set aside, and none before that.
      EXPECT_TRUE(r.moved_to.size() == (c.first_moved ? 1u : 0u));
      // The next source stayed as it was, and nothing of it reached the drive.
      EXPECT_EQ(tree_of(second), second_before);
      EXPECT_FALSE(is_link(second));
      EXPECT_FALSE(exists_at(dest / second.filename()));
      EXPECT_EQ(to_json(r).at("cancelled"), true);
      if (c.first_moved) {
        ASSERT_TRUE(is_link(source));
        EXPECT_EQ(tree_of(dest / source.filename()), before);
      } else {
        EXPECT_FALSE(is_link(source));
        EXPECT_EQ(tree_of(source), before);
        EXPECT_TRUE(fs::is_empty(dest));
      }
      // Nothing is left beside the source for a later start to recover.
      EXPECT_TRUE(recover_moves().empty());
      // Partial and set-aside names start with a dot, so no hidden entry beside the sources means
      // nothing was left behind.
      for (const auto& e : fs::directory_iterator(source.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
}

TEST(CancelledMoves, ACopyReportsTheBytesItCopied) {
  Sandbox sb;
  const fs::path dest = fs::canonical(sb.dir("external"));
  const fs::path source = sb.file("store/model.gguf", content_of_size(300'000, 'g'));
  WorkToken work;
  // The operations never cancel here: kBeforeStart only has effect when the test cancels the token
  // itself.
  CancellingOps ops(CancelAt::kBeforeStart, work, "none");
  const MoveResult r = move_paths(dest, {source.string()}, true, ops,
                                  {{"id", "model", "Custom", 300'000, {source.string()}}}, &work);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.cancelled);
  // Total and done both reach the 300,000 bytes of the file.
  EXPECT_EQ(work.total(), 300'000u);
  EXPECT_EQ(work.done(), 300'000u);
  // The cancelled key appears only when a move was cancelled.
  EXPECT_FALSE(to_json(r).contains("cancelled"));
}

}  // namespace
}  // namespace corvane
