/*
 * Hashes model files with SHA-256, and optionally with git's blob SHA-1, and reads the hash a
 * file's name claims. hash_path opens the file without touching its access time, refuses anything
 * but a regular file, passes the descriptor to hash_fd, then rejects the result if the file's
 * identity changed during the read. hash_fd feeds each buffer read to both digests, reporting
 * progress and honouring cancellation. The buffer, and whether pages read are dropped from the
 * cache, belong to the Sha256Reader and serve every call it makes.
 */
#include "core/content_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "core/access_times.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Only lowercase digits count, and the length must match exactly: "ABCD" fails, as does a 63-digit
// text.
bool is_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_hex64(std::string_view text) {
  return is_hex(text, 64);
}

// High half of each byte first: 0xa3 gives "a3".
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

std::optional<std::string> final_hex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) return std::nullopt;
  return hex_of(digest, length);
}

}  // namespace

int open_to_read(const char* path) {
  // Reading a model must not make it look recently used to tools that clean
  // by access time, nor write an inode per file hashed.
  return open_for_reading_data(AT_FDCWD, path);
}

Sha256Reader::Sha256Reader(std::size_t buffer_bytes, bool drop_pages)
    : buffer_(buffer_bytes), drop_pages_(drop_pages) {}

Result<std::string> Sha256Reader::hash_fd(int fd, const WorkToken* work) {
  return hash_fd(fd, work, nullptr);
}

Result<std::string> Sha256Reader::hash_fd(int fd, const WorkToken* work, std::string* git_sha1) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(Error{kFailed, "SHA-256 is not available"});
  // The size for git's header is taken here, before reading, so it names the size the file had at
  // the start.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(os_error(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> git;
  if (git_sha1) {
    // git hashes a blob as "blob <size>\0" followed by its bytes.
    git.reset(EVP_MD_CTX_new());
    // For a file of 5 bytes the header is "blob 5" followed by a NUL byte, which adding a char to
    // a std::string appends.
    const std::string header = "blob " + std::to_string(status.st_size) + '\0';
    if (!git || EVP_DigestInit_ex(git.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(git.get(), header.data(), header.size()) != 1)
      return std::unexpected(Error{kFailed, "SHA-1 is not available"});
  }
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  for (;;) {
    // The read that only finds the end is not worth stopping before: the
    // hash it completes is kept.
    if (offset < status.st_size && stopped(work)) return std::unexpected(cancelled_error());
    // pread at an explicit offset leaves the descriptor's position as it was.
    const ssize_t got = ::pread(fd, buffer_.data(), buffer_.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    // The loop ends at the first empty read, which may lie past st_size if the file grew.
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer_.data(), static_cast<std::size_t>(got)) != 1)
      return std::unexpected(Error{kFailed, "SHA-256 failed"});
    if (git && EVP_DigestUpdate(git.get(), buffer_.data(), static_cast<std::size_t>(got)) != 1)
      return std::unexpected(Error{kFailed, "SHA-1 failed"});
    // The pages just hashed are of no more use to us; leaving them would push
    // out what the user's programs keep cached.
    if (drop_pages_) (void)::posix_fadvise(fd, offset, got, POSIX_FADV_DONTNEED);
    offset += got;
    if (work) work->advance(static_cast<std::uint64_t>(got));
  }
  // A file that grew or shrank while read has no one git id: git's header
  // names the size.
  if (git && offset != status.st_size)
    return std::unexpected(Error{kBusy, "The file changed while it was read"});
  auto text = final_hex(context.get());
  if (!text) return std::unexpected(Error{kFailed, "SHA-256 failed"});
  if (git) {
    auto id = final_hex(git.get());
    if (!id) return std::unexpected(Error{kFailed, "SHA-1 failed"});
    *git_sha1 = std::move(*id);
  }
  return std::move(*text);
}

Result<HashedFile> Sha256Reader::hash_path(const std::string& path, const WorkToken* work,
                                           bool with_git_sha1) {
  // Not waiting on open: a pipe put where a model was must not block.
  UniqueFd file(open_to_read(path.c_str()));
  if (!file) return std::unexpected(os_error(errno).prefixed(path_text(path) + ": "));
  struct stat before {};
  if (::fstat(file.get(), &before) != 0)
    return std::unexpected(os_error(errno).prefixed(path_text(path) + ": "));
  if (!S_ISREG(before.st_mode))
    return std::unexpected(Error{kRefused, path_text(path) + " is not a regular file"});
  std::string git_sha1;
  auto hash = hash_fd(file.get(), work, with_git_sha1 ? &git_sha1 : nullptr);
  if (!hash) return std::unexpected(std::move(hash.error()));
  struct stat after {};
  if (::fstat(file.get(), &after) != 0)
    return std::unexpected(os_error(errno).prefixed(path_text(path) + ": "));
  // The identity from before the read is compared with the one after; any difference fails the
  // hash, so a result never mixes bytes of two versions.
  if (FileIdentity(before) != FileIdentity(after))
    return std::unexpected(Error{kBusy, path_text(path) + " changed while it was read"});
  HashedFile hashed{std::move(*hash), FileIdentity(before), std::nullopt};
  if (with_git_sha1) hashed.git_sha1 = std::move(git_sha1);
  return hashed;
}

// "sha256-" followed by 64 lowercase hex digits, or those 64 digits alone, give the digits;
// anything else gives nothing.
std::optional<std::string> sha256_claimed_by_name(std::string_view file_name) {
  if (file_name.starts_with("sha256-")) file_name.remove_prefix(7);
  if (is_hex64(file_name)) return std::string(file_name);
  return std::nullopt;
}

std::optional<NameClaim> hash_claimed_by_name(std::string_view file_name, bool hub_blob) {
  if (auto sha = sha256_claimed_by_name(file_name)) return NameClaim{HashKind::kSha256, *sha};
  // A 40-digit name is taken as a git SHA-1 only inside a hub blob folder; a 64-digit name is
  // SHA-256 wherever it lies.
  if (hub_blob && is_hex(file_name, 40))
    return NameClaim{HashKind::kGitSha1, std::string(file_name)};
  return std::nullopt;
}

bool is_hub_blob_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view folder = path.substr(0, slash);
  // Example: "/cache/models--org--name/blobs/abc" keeps "/cache/models--org--name" once "/blobs"
  // is cut, whose last part starts with "models--". A path "blobs/abc" fails, since its folder has
  // no slash before "blobs".
  if (!folder.ends_with("/blobs")) return false;
  folder.remove_suffix(6);
  const auto repo_slash = folder.rfind('/');
  const std::string_view repo =
      repo_slash == std::string_view::npos ? folder : folder.substr(repo_slash + 1);
  return repo.starts_with("models--") || repo.starts_with("datasets--") ||
         repo.starts_with("spaces--");
}

// Any kind other than kGitSha1 reads as "sha256".
const char* to_string(HashKind kind) {
  return kind == HashKind::kGitSha1 ? "git-sha1" : "sha256";
}

}  // namespace corvane
