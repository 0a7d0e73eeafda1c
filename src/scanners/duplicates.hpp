#pragma once

// The same large file held by several tools: content units of a scan that
// have equal bytes, found by size first and then by SHA-256.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_hash.hpp"
#include "core/hash_cache.hpp"
#include "core/scan.hpp"

namespace corvane {

struct DuplicateCopy {
  std::string path;  // exact bytes
  std::string model_id;
  ModelSource source = ModelSource::Custom;
  ContentUnit unit;
  // The hash the file's name claims, if it claims one.
  std::optional<std::string> claimed;
  // The file's change time (ctime) when the find looked: part of what its
  // hash holds for, with the unit's device, inode, size and modification time.
  std::int64_t changed_ns = 0;
  // Its bytes are the kept copy's already: the same inode, or a clone whose
  // every block lies where the kept copy's do. Linking it frees nothing.
  bool already_linked = false;
};

struct DuplicateGroup {
  std::string sha256;
  std::uint64_t size = 0;
  // The copy to keep first (see order_copies), the others after it.
  std::vector<DuplicateCopy> copies;
  bool already_linked = false;    // every copy is the kept one's inode or blocks
  bool same_file_system = false;  // every copy is on one device
  // On-disk bytes linking would free: blocks that two copies share already
  // (clones) count once, and the kept copy's not at all.
  std::uint64_t reclaimable = 0;
  // Whether some copy's hash is known only from its name so far.
  bool claimed_only = false;
};

// A file whose name claims a hash that its content does not have.
struct MisnamedFile {
  std::string path;
  std::string claimed;
  std::string sha256;
};

struct DuplicateFind {
  std::vector<DuplicateGroup> groups;  // largest reclaimable first
  std::vector<MisnamedFile> misnamed;
};

// Groups the units of a scan by content. Units of a size no other unit has
// are never read; the others are looked at once more (a unit that changed
// since the scan is left for the next one), and a hash comes from the cache,
// else from the
// file's name where its store names files by their hash, else from reading
// the file (then kept in the cache). With `work`, it is started on the
// bytes to read, advanced as they are read and told each file's path. Fails
// only when cancelled (kCancelledText); hashes finished by then stay in the
// cache.
Result<DuplicateFind> find_duplicates(const ScanResult& scan, HashCache& cache,
                                      const WorkToken* work = nullptr);

}  // namespace corvane
