#pragma once

// Full SHA-256 of large files, through OpenSSL's EVP interface (which uses
// the CPU's SHA instructions where there are some), read in large sequential
// chunks whose pages are dropped once hashed, so that hashing tens of
// gigabytes leaves the rest of the page cache alone.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_identity.hpp"
#include "core/work.hpp"

namespace corvane {

// Opens the file at `path` to read its bytes: read-only, refusing a final
// link, without waiting on a pipe put there, and without touching its access
// time where the kernel allows that (to the file's owner only; anyone else's
// file is opened plainly). -1 with errno when it cannot be opened.
int open_to_read(const char* path);

struct HashedFile {
  std::string sha256;     // 64 lower-case hex digits
  FileIdentity identity;  // what the file was when it was hashed
  // The id git gives the same bytes as a blob (40 lower-case hex digits),
  // when it was asked for.
  std::optional<std::string> git_sha1;
};

// Hashes whole files with one reused buffer; one per thread.
class Sha256Reader {
 public:
  // `drop_pages` false keeps what was read in the page cache (benchmarks
  // that compare warm runs).
  explicit Sha256Reader(std::size_t buffer_bytes = std::size_t{2} << 20, bool drop_pages = true);

  // Hashes an open regular file from its first byte to its end. With `work`,
  // each read advances it by the bytes read, and a cancel stops the hash
  // before the next read with kCancelledText.
  Result<std::string> hash_fd(int fd, const WorkToken* work = nullptr);
  // The same, and in the same read the git blob id of the bytes in
  // `git_sha1` when that is given (the hub names small files by it).
  Result<std::string> hash_fd(int fd, const WorkToken* work, std::string* git_sha1);

  // Opens the regular file at `path` (a link there is refused) and hashes it;
  // fails when its size or modification time changed while it was read.
  Result<HashedFile> hash_path(const std::string& path, const WorkToken* work = nullptr,
                               bool with_git_sha1 = false);

 private:
  std::vector<unsigned char> buffer_;
  bool drop_pages_ = true;
};

// The SHA-256 a store's file name claims for its content: Ollama's
// "sha256-<hex>" blobs and the hub's LFS blobs named by 64 hex digits.
// Only a claim: a file is hashed before anything relies on it.
std::optional<std::string> sha256_claimed_by_name(std::string_view file_name);

enum class HashKind { kSha256, kGitSha1 };

// A hash a file's name claims for its content, and which hash it is.
struct NameClaim {
  HashKind kind = HashKind::kSha256;
  std::string hex;  // lower-case
  bool operator==(const NameClaim&) const = default;
};

// What a file's name claims: a SHA-256 as sha256_claimed_by_name() reads it,
// or, for a blob of the hub's cache (`hub_blob`), the git blob id that the
// hub names its files kept in git (not in LFS) by: 40 hex digits.
std::optional<NameClaim> hash_claimed_by_name(std::string_view file_name, bool hub_blob);

// Whether a path is a blob of the hub's cache: a file right in the "blobs"
// folder of a "models--", "datasets--" or "spaces--" repository folder.
bool is_hub_blob_path(std::string_view path);

// "sha256" or "git-sha1".
const char* to_string(HashKind kind);

}  // namespace corvane
