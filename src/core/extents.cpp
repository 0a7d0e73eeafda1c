#include "core/extents.hpp"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace corvane {

namespace {

constexpr std::uint32_t kBatch = 256;

// Bytes without a place of their own on the device: their "physical" field
// means nothing to compare.
constexpr std::uint32_t kUnplaced = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                    FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL |
                                    FIEMAP_EXTENT_NOT_ALIGNED;

std::uint64_t total_length(const std::vector<Extent>& extents) {
  std::uint64_t total = 0;
  for (const auto& e : extents) total += e.length;
  return total;
}

}  // namespace

std::optional<std::vector<Extent>> extents_of(int fd) {
  const std::size_t bytes = sizeof(fiemap) + kBatch * sizeof(fiemap_extent);
  std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[bytes / sizeof(std::uint64_t) + 1]());
  auto* map = reinterpret_cast<fiemap*>(storage.get());
  std::vector<Extent> extents;
  std::uint64_t start = 0;
  for (;;) {
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    // Written data not yet placed on the device would show no place at all.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & kUnplaced) return std::nullopt;
      extents.push_back({e.fe_logical, e.fe_physical, e.fe_length});
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
    }
    const fiemap_extent& end = map->fm_extents[map->fm_mapped_extents - 1];
    if (last || end.fe_logical + end.fe_length <= start) break;
    start = end.fe_logical + end.fe_length;
  }
  return extents;
}

std::uint64_t HeldBlocks::held_bytes(const std::vector<Extent>& extents) const {
  std::uint64_t held = 0;
  for (const auto& e : extents) {
    const std::uint64_t from = e.physical, to = e.physical + e.length;
    // The first run that ends after `from`.
    auto it = std::ranges::upper_bound(runs_, from, {}, [](const auto& run) { return run.second; });
    for (; it != runs_.end() && it->first < to; ++it)
      held += std::min(to, it->second) - std::max(from, it->first);
  }
  return held;
}

void HeldBlocks::add(const std::vector<Extent>& extents) {
  for (const auto& e : extents) {
    if (e.length == 0) continue;
    std::uint64_t from = e.physical, to = e.physical + e.length;
    // Runs that touch or overlap [from, to) merge into one.
    auto first =
        std::ranges::lower_bound(runs_, from, {}, [](const auto& run) { return run.second; });
    auto last = first;
    for (; last != runs_.end() && last->first <= to; ++last) {
      from = std::min(from, last->first);
      to = std::max(to, last->second);
    }
    const auto at = runs_.erase(first, last);
    runs_.insert(at, {from, to});
  }
}

bool shares_all_blocks(const std::vector<Extent>& copy, const std::vector<Extent>& kept) {
  const std::uint64_t total = total_length(copy);
  if (total == 0) return false;
  HeldBlocks held;
  held.add(kept);
  return held.held_bytes(copy) == total;
}

std::uint64_t own_bytes(std::uint64_t disk_bytes, const std::optional<std::vector<Extent>>& extents,
                        const HeldBlocks& held) {
  if (!extents) return disk_bytes;
  // The allocated size stays the figure (as everywhere else), less what is
  // known to lie under another file of the group already.
  const std::uint64_t shared = held.held_bytes(*extents);
  return disk_bytes > shared ? disk_bytes - shared : 0;
}

}  // namespace corvane
