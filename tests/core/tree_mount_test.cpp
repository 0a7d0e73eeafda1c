/*
 * Checks that remove_tree, copy_tree and a same_mount Walker refuse to cross onto another mounted
 * file system. Each case runs in a child through run_in_child: the child mounts a tmpfs or a bind
 * mount, runs the operation and returns an empty string on success or text saying what went wrong.
 * CORVANE_EXPECT_CHILD turns that text into the test result. Afterwards the parent checks that the
 * bind source still holds its file. Remove and copy cases come from a table that gives the mount's
 * place, its kind and the operation.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/tree.hpp"
#include "core/walk.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::run_in_child;
using test::Sandbox;
namespace fs = std::filesystem;

// Uses symlink_status with an error code, so nothing throws, and a link counts as present even
// when its target is missing.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

enum class MountKind { Tmpfs, Bind };

// Mounts on `at`: a fresh tmpfs, or a bind mount of `bind_source` (a folder
// of the sandbox's own file system). "" or what failed.
std::string mount_on(const fs::path& at, MountKind kind, const fs::path& bind_source) {
  // A tmpfs needs no source and is capped at 1 MiB. A bind mount passes MS_BIND and no file-system
  // type.
  const int rc = kind == MountKind::Tmpfs
                     ? ::mount("corvane-test", at.c_str(), "tmpfs", 0, "size=1m")
                     : ::mount(bind_source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
  // errno is read right after mount fails, before any other call can change it.
  return rc == 0 ? std::string() : "cannot mount on " + at.native() + ": " + std::strerror(errno);
}

struct TreeMountCase {
  const char* name;
  MountKind kind;
  // Where the mount goes below the tree: "" for the tree's own top folder.
  const char* at;
  bool copy;  // copy_tree instead of remove_tree
  const char* message_tail;
};

class TreeMountTest : public ::testing::TestWithParam<TreeMountCase> {};

TEST_P(TreeMountTest, StopsAtTheMountAndTouchesNothingBelowIt) {
  const TreeMountCase& c = GetParam();
  Sandbox s;
  const fs::path tree = s.dir("models/tree");
  s.file("models/tree/a/first.bin", "first");
  // An empty at mounts over the tree itself, which hides a/first.bin beneath the mount.
  const fs::path mount_point = c.at[0] ? s.dir("models/tree/" + std::string(c.at)) : tree;
  const fs::path bound = s.dir("elsewhere");
  s.file("elsewhere/kept.bin", "kept");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        // A failed mount becomes the child's failure message rather than a skipped case.
        if (auto failed = mount_on(mount_point, c.kind, bound); !failed.empty()) return failed;
        // Files on the mount: a tmpfs is empty, a bind mount shows `bound`.
        if (c.kind == MountKind::Tmpfs) {
          if (::mkdir((mount_point / "deep").c_str(), 0700) != 0) return "mkdir failed";
          put(mount_point / "deep/inside.bin", "inside");
        }
        // The file that must survive: inside.bin on the tmpfs, or kept.bin seen through the bind
        // mount.
        const fs::path on_mount =
            mount_point / (c.kind == MountKind::Tmpfs ? "deep/inside.bin" : "kept.bin");
        Result<void> done;
        if (c.copy) {
          CopyOps ops;
          done = copy_tree(tree, s.path("copy"), ops);
        } else {
          done = remove_tree(tree);
        }
        // Success is itself the failure here, because it means the operation went across the
        // mount.
        if (done) return "the tree was handled across the mount";
        // The error must be EXDEV, and its message must be the mount point's path followed by the
        // case's tail.
        if (done.error().code != EXDEV) return "code " + std::to_string(done.error().code);
        const std::string expected = mount_point.native() + c.message_tail;
        if (done.error().message != expected)
          return "message \"" + done.error().message + "\", expected \"" + expected + "\"";
        if (!exists_at(on_mount)) return "a file on the mount is gone";
        // A refused copy must also remove whatever it had already made at the destination.
        if (c.copy && exists_at(s.path("copy"))) return "the failed copy was left behind";
        return {};
      },
      true));
  // The mount went with the child's namespace: the bound folder is untouched.
  EXPECT_TRUE(exists_at(s.path("elsewhere/kept.bin")));
}

constexpr const char* kDeleteTail =
    " is another mounted volume; Corvane does not delete across volumes";
constexpr const char* kCopyTail =
    " is another mounted volume; Corvane does not copy across volumes";

INSTANTIATE_TEST_SUITE_P(
    Mounts, TreeMountTest,
    ::testing::Values(
        TreeMountCase{"RemoveTmpfsInside", MountKind::Tmpfs, "a/b/mnt", false, kDeleteTail},
        TreeMountCase{"RemoveBindInside", MountKind::Bind, "a/mnt", false, kDeleteTail},
        TreeMountCase{"RemoveTreeThatIsAMount", MountKind::Tmpfs, "", false, kDeleteTail},
        TreeMountCase{"RemoveTreeThatIsABindMount", MountKind::Bind, "", false, kDeleteTail},
        TreeMountCase{"CopyTmpfsInside", MountKind::Tmpfs, "a/mnt", true, kCopyTail},
        TreeMountCase{"CopyBindInside", MountKind::Bind, "a/mnt", true, kCopyTail}),
    [](const auto& info) { return std::string(info.param.name); });

// With same_mount set, the walk must yield the mount point carrying EXDEV and never descend into
// it, so hidden.bin must not appear.
TEST(WalkSameMount, ReportsTheMountAndDoesNotEnterIt) {
  Sandbox s;
  const fs::path root = s.dir("walk");
  s.dir("walk/plain");
  const fs::path mount_point = s.dir("walk/mnt");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        if (auto failed = mount_on(mount_point, MountKind::Tmpfs, {}); !failed.empty())
          return failed;
        put(mount_point / "hidden.bin", "x");
        Walker walk(root, {.report_errors = true, .same_mount = true});
        bool reported = false;
        while (const WalkEntry* e = walk.next()) {
          if (e->name() == "hidden.bin") return "the walk went into the mount";
          if (e->name() == "mnt" && e->error() == EXDEV) reported = true;
        }
        return reported ? std::string() : "the mount point was not reported";
      },
      true));
}

}  // namespace
}  // namespace corvane
