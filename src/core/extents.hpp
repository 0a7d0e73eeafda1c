#pragma once

// Where a file's bytes lie on its device, as FIEMAP tells. Two copies that a
// reflink or a deduplication made share their blocks while each keeps its own
// inode: only the places of their extents show that linking them again would
// free nothing.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

// One run of a file's bytes: `length` bytes from `logical` in the file lie
// from `physical` on the device.
struct Extent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t length = 0;
  bool operator==(const Extent&) const = default;
};

// The extents of the regular file open at `fd`, holes left out. nullopt when
// the file system does not map its files (no FIEMAP: tmpfs, most network
// file systems) or gives some bytes no place of their own (data kept inline
// in the inode, or not yet placed).
std::optional<std::vector<Extent>> extents_of(int fd);

// The places on one device that some files already hold, in bytes.
class HeldBlocks {
 public:
  // How many of the bytes the extents lie on are held already.
  std::uint64_t held_bytes(const std::vector<Extent>& extents) const;
  // Holds the places the extents lie on too.
  void add(const std::vector<Extent>& extents);

 private:
  // Disjoint, sorted runs of the device: start -> end (exclusive).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;
};

// Whether a copy's bytes all lie where the kept copy's do already, so that
// linking it to the kept copy frees nothing: a copy with no placed bytes at
// all (a file of holes) is not, as there is nothing to tell.
bool shares_all_blocks(const std::vector<Extent>& copy, const std::vector<Extent>& kept);

// The bytes of a copy's `disk_bytes` (its allocated blocks) that lie nowhere
// in `held`: what giving up this copy's own blocks would free. Without an
// extent map every allocated byte counts.
std::uint64_t own_bytes(std::uint64_t disk_bytes, const std::optional<std::vector<Extent>>& extents,
                        const HeldBlocks& held);

}  // namespace corvane
