#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stores.hpp"

namespace corvane {

// JSON values whose object members keep insertion order: every record we
// answer with has a fixed key order.
using ojson = nlohmann::ordered_json;

enum class DeleteRisk { Safe, Risky, Unknown };

const char* to_string(ModelSource source);
const char* to_string(DeleteRisk risk);

inline constexpr std::uint64_t kLargeThreshold = 10'000'000'000ULL;

// A file of a record whose data another record may reach too: one with
// other hard links, or a record's single file, which a second scanner may
// report under the same path. Kept for the scan's own use, never answered.
struct SharedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;       // what the record counts of it in reclaimable_bytes
  std::uint64_t disk_bytes = 0;  // what the record counts of it in disk_bytes
  bool hard_linked = false;      // the file has more than one name
  std::uint64_t links = 1;       // how many names the file has
  std::uint64_t names = 1;       // how many of them the record holds
};

// A large file a record holds (see content_unit_min_bytes), noted from the
// status its scanner read anyway. Files held by several tools are found and
// linked through these; kept for the process's own use, never answered.
struct ContentUnit {
  std::string path;  // exact bytes
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t links = 1;  // names the file has
};

// Something outside a record that refers to its files: a link into them, or
// another tool's workflow, setting or model list naming one. Deleting the
// record breaks it.
struct UsedBy {
  std::string kind;  // "link", "ComfyUI workflow", "Ollama tag", ...
  std::string path;  // exact bytes: the link, or the file that names the record's file
  std::string name;
  // Whether the user stops working once the record is gone. A hard link is
  // a name of its own for the same data: it outlives the record's name, so
  // it is listed but neither makes the record Risky nor breaks on trash.
  bool breaks = true;
};

// What a scanner met that names a place, perhaps another record's: a link
// and its target, or a tool's file and the model file it names. The scan
// turns these into UsedBy entries of the records they reach; kept for the
// scan's own use, never answered.
struct Reference {
  UsedBy user;
  std::string target;  // exact bytes, absolute
};

struct ModelEntry {
  std::string id;
  std::string name;
  ModelSource source = ModelSource::Custom;
  std::uint64_t size_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  // Paths hold the exact bytes the file system gave; their JSON form is text
  // (invalid UTF-8 replaced), so two different files may read the same there.
  std::string primary_path;
  std::vector<std::string> all_paths;
  std::int64_t last_modified = 0;
  DeleteRisk delete_risk = DeleteRisk::Safe;
  std::optional<std::string> quantization;
  std::optional<std::string> description;
  bool is_large = false;
  std::optional<std::string> partial_hash;
  // Allocated bytes (blocks of 512) that deleting the record's paths frees:
  // the on-disk side of reclaimable_bytes, each inode counted once.
  std::uint64_t disk_bytes = 0;
  std::vector<SharedFile> shared_files;
  std::vector<ContentUnit> units;
  // When the record's model data was last read (seconds since the epoch), as
  // its files' access times tell; nothing where they tell nothing.
  std::optional<std::int64_t> last_used;
  std::vector<UsedBy> used_by;
};

// What the records of each store would free, in store table order, and in all.
struct ScanSummary {
  std::array<std::uint64_t, kStoreCount> store_bytes{};
  std::uint64_t total_bytes = 0;
  std::uint64_t total_disk_bytes = 0;

  std::uint64_t& bytes(ModelSource source) { return store_bytes[store_index(source)]; }
  std::uint64_t bytes(ModelSource source) const { return store_bytes[store_index(source)]; }
};

struct ScanResult {
  std::vector<ModelEntry> models;
  ScanSummary summary;
  std::vector<std::string> errors;
  // Links and named files the scanners met, until the scan settles them.
  std::vector<Reference> references;
};

inline bool is_large_size(std::uint64_t size) {
  return size > kLargeThreshold;
}

ModelEntry new_model_entry(std::string id, std::string name, ModelSource source, std::uint64_t size,
                           std::string path, std::int64_t modified,
                           std::optional<std::string> quantization,
                           std::optional<std::string> description);

// The allocated bytes a status reports.
inline std::uint64_t allocated_bytes(const struct ::stat& status) {
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// The shared-file note of a file a record counts as a whole.
SharedFile shared_file(const struct ::stat& status, std::uint64_t bytes);

// Counts data reached by several records once: a file met in an earlier
// record (in the given order) stays in a later record's size_bytes but
// leaves its reclaimable_bytes and disk_bytes, and the later record's
// description says so. Summing the records then tells what deleting all of
// them frees.
void settle_shared_files(std::vector<ModelEntry>& models);

ScanSummary summarize(const std::vector<ModelEntry>& models);

// One user of a record as the record's JSON lists it.
ojson to_json(const UsedBy& user);
ojson to_json(const ModelEntry& entry);
ojson to_json(const ScanSummary& summary);
ojson to_json(const ScanResult& result);

// Compact text of a JSON value as we answer it: no spaces, UTF-8 kept as is.
std::string dump_compact(const ojson& value);
// The same text added to the end of `out`, where a large file is put
// together piece by piece without a copy of each piece.
void append_compact(std::string& out, const ojson& value);
// The pretty form of our own files: two-space indentation, no final line break.
std::string dump_pretty(const ojson& value);

}  // namespace corvane
