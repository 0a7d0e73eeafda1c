#include "core/extents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;

// Extents as (logical, physical, length) in 4 KiB blocks, to keep the table short.
std::vector<Extent> blocks(std::initializer_list<std::array<std::uint64_t, 3>> runs) {
  std::vector<Extent> out;
  for (const auto& [logical, physical, length] : runs)
    out.push_back({logical * 4096, physical * 4096, length * 4096});
  return out;
}

struct SharingCase {
  const char* name;
  std::vector<Extent> copy;
  std::vector<Extent> kept;
  bool shares_all;
  std::uint64_t own;  // of a copy of 8 blocks allocated, against the kept copy's blocks
};

class ExtentSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(ExtentSharing, TellsWhatLinkingWouldFree) {
  const SharingCase& c = GetParam();
  EXPECT_EQ(shares_all_blocks(c.copy, c.kept), c.shares_all);
  HeldBlocks held;
  held.add(c.kept);
  EXPECT_EQ(own_bytes(8 * 4096, c.copy, held), c.own);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtentSharing,
    ::testing::Values(
        // A clone: every block where the kept copy's is.
        SharingCase{"clone", blocks({{0, 100, 8}}), blocks({{0, 100, 8}}), true, 0},
        // The file system split the same blocks differently.
        SharingCase{"clone_split_otherwise", blocks({{0, 100, 3}, {3, 103, 5}}),
                    blocks({{0, 100, 8}}), true, 0},
        SharingCase{"own_blocks", blocks({{0, 500, 8}}), blocks({{0, 100, 8}}), false, 8 * 4096},
        // Half of it was rewritten after cloning: that half is its own.
        SharingCase{"half_shared", blocks({{0, 100, 4}, {4, 900, 4}}), blocks({{0, 100, 8}}), false,
                    4 * 4096},
        // Touching runs are not overlapping ones.
        SharingCase{"adjacent", blocks({{0, 108, 8}}), blocks({{0, 100, 8}}), false, 8 * 4096},
        // A file of holes has nothing to tell by.
        SharingCase{"only_holes", {}, blocks({{0, 100, 8}}), false, 8 * 4096},
        SharingCase{"kept_unmapped", blocks({{0, 100, 8}}), {}, false, 8 * 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeldBlocks, CountsBlocksHeldByEarlierFilesOnce) {
  HeldBlocks held;
  held.add(blocks({{0, 10, 4}}));
  held.add(blocks({{0, 20, 4}}));
  // Bridging both runs merges them into one.
  held.add(blocks({{0, 12, 10}}));
  EXPECT_EQ(held.held_bytes(blocks({{0, 10, 14}})), 14u * 4096);
  EXPECT_EQ(held.held_bytes(blocks({{0, 5, 10}})), 5u * 4096);
  EXPECT_EQ(held.held_bytes(blocks({{0, 24, 4}})), 0u);
  // Without an extent map every allocated byte is the copy's own.
  EXPECT_EQ(own_bytes(12345, std::nullopt, held), 12345u);
}

TEST(Extents, OfAFileHoldItsBytesOrSayNothing) {
  Sandbox sb;
  const auto path = sb.file("f", test::content_of_size(64 * 1024, 'a'));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto extents = extents_of(fd.get());
  if (!extents) GTEST_SKIP() << "this file system does not map its files";
  std::uint64_t total = 0;
  for (const auto& e : *extents) total += e.length;
  EXPECT_GE(total, 64u * 1024);
  EXPECT_TRUE(shares_all_blocks(*extents, *extents));
  // A sparse file has no extents at all.
  const auto hole = sb.sparse("s", 1 << 20);
  UniqueFd sparse(::open(hole.c_str(), O_RDONLY | O_CLOEXEC));
  const auto none = extents_of(sparse.get());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvane
