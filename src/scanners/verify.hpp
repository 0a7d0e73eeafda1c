#pragma once

// Checks that a scan's model files are whole, without trusting their names:
// a store's blob against the hash its name claims (Ollama's "sha256-…", the
// hub's SHA-256 of files in LFS and git blob id of files kept in git), a
// GGUF file by its header (magic, version, metadata, tensor table) and
// whether the tensor data the header promises fits in the file, a
// safetensors file by its header length, JSON header and the end of its
// last tensor's data, and any model file by not being empty. Only blobs are
// read whole; the other checks read headers only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_cache.hpp"
#include "core/scan.hpp"
#include "core/verify_cache.hpp"
#include "core/work.hpp"

namespace corvane {

inline constexpr const char* kNameMismatchText = "content does not match its name";
inline constexpr const char* kEmptyText = "empty: the file has 0 bytes";

struct DamagedFile {
  std::string model_id;
  std::string path;  // exact bytes
  std::string reason;
};

struct VerifyReport {
  std::uint64_t checked = 0;     // files checked (each file once)
  std::uint64_t bytes_read = 0;  // bytes read by this run
  std::vector<DamagedFile> damaged;
};

// "truncated: the header promises {promised} bytes, the file has {size}",
// both figures with thousands separators.
std::string truncated_text(std::uint64_t promised, std::uint64_t size);

// Why a GGUF file's header (read from `fd`, of `size` bytes) says it is not
// whole; "" when it is. `bytes_read` grows by the header bytes read.
std::string check_gguf(int fd, std::uint64_t size, std::uint64_t& bytes_read);
// The same of a safetensors file.
std::string check_safetensors(int fd, std::uint64_t size, std::uint64_t& bytes_read);

// Checks the files of the records (every file below their paths, links not
// followed, and their content units), each file once. Hashes come from and go
// to `hashes`, header verdicts from and to `verdicts`: a file unchanged since
// it was checked is not read again. With `work`, it is started on the bytes
// of the blobs to hash, advanced as they are read and told each file's
// path. Fails only when cancelled (kCancelledText).
Result<VerifyReport> verify_models(const std::vector<const ModelEntry*>& models, HashCache& hashes,
                                   VerifyCache& verdicts, const WorkToken* work = nullptr);

}  // namespace corvane
