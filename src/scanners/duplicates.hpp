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
};

struct DuplicateGroup {
  std::string sha256;
  std::uint64_t size = 0;
  // The copy to keep first (see order_copies), the others after it.
  std::vector<DuplicateCopy> copies;
  bool already_linked = false;    // every copy is one inode
  bool same_file_system = false;  // every copy is on one device
  std::uint64_t reclaimable = 0;  // on-disk bytes linking would free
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

struct FindWatch {
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
  std::function<void(std::string_view path)> note;
  std::function<bool()> cancelled;
};

// Groups the units of a scan by content. Units of a size no other unit has
// are never read; of the others, a hash comes from the cache, else from the
// file's name where its store names files by their hash, else from reading
// the file (then kept in the cache). Fails only when cancelled
// (kCancelledText); hashes finished by then stay in the cache.
Result<DuplicateFind> find_duplicates(const ScanResult& scan, HashCache& cache,
                                      const FindWatch& watch = {});

}  // namespace corvane
