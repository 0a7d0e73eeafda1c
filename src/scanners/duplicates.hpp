#pragma once

// The same large file held by several tools: content units of a scan that
// have equal bytes, found by size first and then by the SHA-256 of their
// bytes, never by what their names claim.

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
  // The hash the file's name claims, if it claims one (64 hex digits for a
  // SHA-256, 40 for a hub blob's git id).
  std::optional<std::string> claimed;
  // The file's change time (ctime) when the find looked: part of what its
  // hash holds for, with the unit's device, inode, size and modification time.
  std::int64_t changed_ns = 0;
  // Its bytes are the kept copy's already: the same inode, or a clone whose
  // every block lies where the kept copy's do. Linking it frees nothing.
  bool already_linked = false;
  // Its name claims a hash its content does not have.
  bool misnamed = false;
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
};

// A file whose name claims a hash that its content does not have.
struct MisnamedFile {
  std::string path;
  std::string claimed;
  std::string sha256;
  HashKind claimed_kind = HashKind::kSha256;  // which hash `claimed` is
  std::string model_id;
};

struct DuplicateFind {
  std::vector<DuplicateGroup> groups;  // largest reclaimable first
  std::vector<MisnamedFile> misnamed;
};

// Groups the units of a scan by content. Units of a size no other unit has
// are never read; the others are looked at once more (a unit that changed
// since the scan is left for the next one), and their hash comes from the
// cache, else from reading the file (then kept in the cache): so each file
// is read once while it stays as it is. A name that claims a hash is only a
// hint: a file whose bytes have another is grouped by its bytes and listed in
// `misnamed` (a hub blob's git id is read along with its SHA-256 to tell).
// With `work`, it is started on the bytes to read, advanced as they are read
// and told each file's path. Fails only when cancelled (kCancelledText);
// hashes finished by then stay in the cache. The pages read are dropped
// from the page cache once hashed, unless `keep_pages` (a link that
// compares the same files follows at once).
Result<DuplicateFind> find_duplicates(const ScanResult& scan, HashCache& cache,
                                      const WorkToken* work = nullptr, bool keep_pages = false);

}  // namespace corvane
