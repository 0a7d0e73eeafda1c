/*
 * Tests which trash folders are searched for a set of paths against a mount table, and which file
 * system types count as remote. The first test builds fake volumes inside a sandbox, each with a
 * per-user trash folder, and checks that the home trash comes first, followed only by the volumes
 * that hold one of the given paths.
 */
#include "reclaim/trash_folders.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reclaim/mounts.hpp"
#include "support/sandbox.hpp"

namespace corvane::trash {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

TEST(TrashFoldersHolding, OnlyVolumesThatHoldAPathAreLookedAt) {
  Sandbox s;
  // The per-user trash folder name on a volume top ends with the real user id.
  const std::string own = ".Trash-" + std::to_string(::getuid());
  std::vector<Mount> table;
  std::uint64_t id = 100;
  for (const char* name : {"local", "fuse", "nfs", "unused"}) s.dir(std::string(name) + "/" + own);
  table.push_back({s.path("local"), "ext4", id++});
  table.push_back({s.path("fuse"), "fuse.sshfs", id++});
  table.push_back({s.path("nfs"), "nfs4", id++});
  table.push_back({s.path("unused"), "ext4", id++});
  s.dir(".local/share/Trash");

  // One path lies inside the fuse volume's trash and the other under local. nfs and unused hold
  // neither, so their trash folders are left out although they exist.
  const auto folders = trash_folders_holding(
      {s.path("fuse/" + own + "/info/m.trashinfo"), s.path("local/models/m.gguf")}, table);
  std::vector<fs::path> paths;
  for (const auto& f : folders) paths.push_back(f.path);
  // Volumes follow table order, not path order: local comes before fuse though its path was given
  // second.
  EXPECT_EQ(paths, (std::vector<fs::path>{s.path(".local/share/Trash"), s.path("local/" + own),
                                          s.path("fuse/" + own)}));
  // Each folder also carries the top of the volume it sits on.
  EXPECT_EQ(folders[2].top, s.path("fuse"));

  // Nothing of the log on any volume: the home trash alone.
  EXPECT_EQ(trash_folders_holding({}, table).size(), 1u);
}

struct TypeCase {
  const char* type;
  bool remote;
};

class RemoteFileSystems : public ::testing::TestWithParam<TypeCase> {};

TEST_P(RemoteFileSystems, AreToldApart) {
  EXPECT_EQ(is_remote_file_system(GetParam().type), GetParam().remote) << GetParam().type;
}

// fuse in any form and the network types count as remote; the local disk and memory types do not.
INSTANTIATE_TEST_SUITE_P(Types, RemoteFileSystems,
                         ::testing::Values(TypeCase{"fuse.sshfs", true}, TypeCase{"fuse", true},
                                           TypeCase{"fuseblk", true}, TypeCase{"nfs", true},
                                           TypeCase{"nfs4", true}, TypeCase{"cifs", true},
                                           TypeCase{"smb3", true}, TypeCase{"9p", true},
                                           TypeCase{"sshfs", true}, TypeCase{"ext4", false},
                                           TypeCase{"btrfs", false}, TypeCase{"tmpfs", false},
                                           TypeCase{"xfs", false}, TypeCase{"vfat", false}));

}  // namespace
}  // namespace corvane::trash
