#pragma once

// Hashes computed before, in an SQLite file of the data folder, keyed by
// what the file was when it was hashed (device, inode, size, modification
// and change times in nanoseconds): a file that changed in any of these is
// hashed again. A cache of the first layout, without change times, is emptied
// into the new one; one of the second, without git blob ids, keeps its hashes. A cache that cannot
// be opened, checked or read as ours is set aside under a new name and started afresh; nothing is
// ever taken from it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/content_hash.hpp"

struct sqlite3;

namespace corvane {

inline constexpr const char* kHashCacheName = "hash_cache.sqlite";

class HashCache {
 public:
  // The cache in the given file, created when missing. Without a usable
  // file (not even a fresh one) it remembers nothing and says so in usable().
  explicit HashCache(const std::filesystem::path& file);
  // The cache in the application data folder.
  static HashCache in_data_folder();
  ~HashCache();
  HashCache(HashCache&&) noexcept;
  HashCache& operator=(HashCache&&) = delete;
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  bool usable() const { return db_ != nullptr; }
  // Whether opening set a damaged file aside.
  bool rebuilt() const { return rebuilt_; }

  std::optional<std::string> find(const FileIdentity& identity);
  // The git blob id known of the file as it is, if it was ever asked for.
  std::optional<std::string> find_git_sha1(const FileIdentity& identity);
  // Remembers a hash (and the git blob id, when known), replacing what was
  // known of the same inode; a git id known of the file as it is stays when
  // none is given.
  void store(const FileIdentity& identity, const std::string& sha256,
             const std::optional<std::string>& git_sha1 = std::nullopt);

 private:
  HashCache() = default;
  bool open_checked(const std::filesystem::path& file);
  std::optional<std::string> find_column(const FileIdentity& identity, bool git_sha1);
  void close();

  sqlite3* db_ = nullptr;
  bool rebuilt_ = false;
};

}  // namespace corvane
