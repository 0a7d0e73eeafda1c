/*
 * Checks that trashing, purging and move planning refuse a folder that is, or holds, another
 * mounted volume, and that the mountinfo parser finds the mount points below a path. Each mount
 * test builds a sandbox tree and then, inside run_in_child, mounts a tmpfs or a bind mount. It
 * then calls the operation and returns an empty string when every check holds, or text naming the
 * first broken expectation. A refusal must name the canonical mount point and must leave the
 * folder, the files on the mount and the trash listing as they were.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "reclaim/mounts.hpp"
#include "reclaim/move_plan.hpp"
#include "reclaim/trash_service.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::run_in_child;
using test::Sandbox;
namespace fs = std::filesystem;

// Uses symlink_status with an error code, so a dangling link still counts as present and a missing
// path gives false instead of throwing.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Mounts a 1 MiB tmpfs on the folder and writes on-tmpfs.bin into it, so later checks can tell
// whether anything on the mount was deleted. Returns an empty string on success, or the mount
// error with strerror text.
std::string mount_tmpfs(const fs::path& at) {
  if (::mount("corvane-test", at.c_str(), "tmpfs", 0, "size=1m") != 0)
    return "cannot mount on " + at.native() + ": " + std::strerror(errno);
  std::ofstream(at / "on-tmpfs.bin") << "x";
  return {};
}

std::string mount_bind(const fs::path& source, const fs::path& at) {
  if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind " + source.native() + " on " + at.native() + ": " + std::strerror(errno);
  return {};
}

// Returns an empty string when the texts match, otherwise a message quoting both, ready to be
// returned from a child check.
std::string expect_text(const std::string& got, const std::string& expected) {
  return got == expected ? std::string() : "got \"" + got + "\", expected \"" + expected + "\"";
}

// One row of the parameterized refusal test: its name, whether to bind rather than mount tmpfs,
// where to mount, and the expected tail of the error.
struct TrashRefusalCase {
  const char* name;
  bool bind;
  const char* at;       // below the model folder; "" for the folder itself
  const char* message;  // after the mount point's path
};

class TrashRefusesMounts : public ::testing::TestWithParam<TrashRefusalCase> {};

TEST_P(TrashRefusesMounts, BeforeAnythingMoves) {
  const TrashRefusalCase& c = GetParam();
  Sandbox s;
  const fs::path model = s.dir("models/llama");
  s.file("models/llama/weights.gguf", "w");
  // An empty at makes the model folder itself the mount point, as in FolderIsAMount. Otherwise
  // s.dir first creates models/llama/<at>, for example models/llama/sub/mnt.
  const fs::path mount_point = c.at[0] ? s.dir("models/llama/" + std::string(c.at)) : model;
  const fs::path other = s.dir("other");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        auto failed = c.bind ? mount_bind(other, mount_point) : mount_tmpfs(mount_point);
        if (!failed.empty()) return failed;
        // Resolved only after mounting, because the refusal text begins with the resolved mount
        // point path followed by the case's message.
        auto real = fs::canonical(mount_point);
        auto item = trash::move_to_trash(model);
        if (item) return "the folder went to the trash";
        if (auto wrong = expect_text(item.error(), real.native() + c.message); !wrong.empty())
          return wrong;
        if (!exists_at(model)) return "the model folder moved";
        // Only tmpfs cases wrote the marker file, so bind cases skip this check.
        if (!c.bind && !exists_at(mount_point / "on-tmpfs.bin"))
          return "a file on the mount is gone";
        // The refusal must come before any trash item is recorded.
        if (!trash::list_items().empty()) return "an item was made";
        return {};
      },
      true));
}

// Each case's name field becomes the test name, giving TmpfsDeepInside, BindMountInside and
// FolderIsAMount.
INSTANTIATE_TEST_SUITE_P(Mounts, TrashRefusesMounts,
                         ::testing::Values(TrashRefusalCase{"TmpfsDeepInside", false, "sub/mnt",
                                                            " inside it is another mounted volume"},
                                           TrashRefusalCase{"BindMountInside", true, "mnt",
                                                            " inside it is another mounted volume"},
                                           TrashRefusalCase{"FolderIsAMount", false, "",
                                                            " is another mounted volume"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder is trashed while sub/mnt is still a plain folder. The mount is then placed inside the
// stored copy, so the purge meets it.
TEST(PurgeStopsAtMounts, NothingBelowTheMountIsTouched) {
  Sandbox s;
  s.dir("models/llama/sub/mnt");
  s.file("models/llama/sub/beside.bin", "b");
  auto item = trash::move_to_trash(s.path("models/llama"));
  ASSERT_TRUE(item) << item.error();
  // The item id is used as the path of its info file. Two parent steps up, then files/llama, gives
  // where the trashed folder is stored; the next assertion confirms sub/mnt is there.
  const fs::path stored = fs::path(item->id).parent_path().parent_path() / "files" / "llama";
  ASSERT_TRUE(exists_at(stored / "sub/mnt"));
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        if (auto failed = mount_tmpfs(stored / "sub/mnt"); !failed.empty()) return failed;
        auto purged = trash::purge_item(*item);
        if (purged) return "the item was deleted across the mount";
        const auto real = fs::canonical(stored / "sub/mnt");
        if (auto wrong = expect_text(purged.error(),
                                     "cannot delete " + stored.native() + ": " + real.native() +
                                         " inside it is another mounted volume; Corvane does "
                                         "not delete across volumes");
            !wrong.empty())
          return wrong;
        if (!exists_at(stored / "sub/mnt/on-tmpfs.bin")) return "a file on the mount is gone";
        if (!exists_at(stored / "sub/beside.bin")) return "a file beside the mount is gone";
        // The info file must survive, so the item stays listed after a refused purge.
        if (!exists_at(item->id)) return "the info file is gone";
        return {};
      },
      true));
  // Without the mount the same item goes as it always did.
  auto purged = trash::purge_item(*item);
  // Runs after the child, where the mount no longer applies; a successful purge here shows that
  // the refusal above came from the mount.
  EXPECT_TRUE(purged) << purged.error();
  EXPECT_FALSE(exists_at(stored));
}

TEST(MovePlanRefusesMounts, FolderHoldingAMount) {
  Sandbox s;
  const fs::path model = s.dir("models/llama");
  const fs::path mount_point = s.dir("models/llama/mnt");
  const fs::path destination = s.dir("disk");
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        if (auto failed = mount_tmpfs(mount_point); !failed.empty()) return failed;
        // The error here starts with capital "Cannot move" and says the mount point "is" another
        // volume, without the "inside it" wording of trash.
        auto plan = plan_moves(fs::canonical(destination), {model.native()});
        if (plan) return "the move was planned";
        return expect_text(plan.error(), "Cannot move " + model.native() + ": " +
                                             fs::canonical(mount_point).native() +
                                             " is another mounted volume");
      },
      true));
}

// Each line follows the mountinfo layout: mount id, parent id, device, root, mount point, options,
// optional fields, a dash, then type and source.
TEST(MountTable, FindsMountPointsWithinAPath) {
  const std::string table =
      "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:30 / /home/u/models/a\\040b rw,relatime - tmpfs none rw\n"
      "31 22 0:31 / /home/u/models2 rw - ext4 /dev/sdb1 rw\n"
      "32 22 0:32 / /home/u/models/c/d rw shared:5 master:2 - fuse.sshfs host: rw\n"
      "garbage line\n";
  const auto parsed = parse_mountinfo(table);
  // The garbage line is dropped and the four well-formed lines remain. The octal escape \040
  // becomes a space, and the optional fields shared:5 master:2 before the dash do not shift the
  // type.
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[1].dir, "/home/u/models/a b");
  EXPECT_EQ(parsed[1].id, 30u);
  EXPECT_EQ(parsed[3].type, "fuse.sshfs");
  // /home/u/models2 shares the prefix text but is not below /home/u/models, and the root mount is
  // above it, so only the two mounts under it count.
  const auto within = mount_points_within("/home/u/models", parsed);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[0], "/home/u/models/a b");
  EXPECT_EQ(within[1], "/home/u/models/c/d");
  // A path inside a mount point has no mount points within it, even though the mount it sits on is
  // listed.
  EXPECT_TRUE(mount_points_within("/home/u/models/a b/x", parsed).empty());
}

}  // namespace
}  // namespace corvane
