#pragma once

// What checking a model file found, kept by what the file was when it was
// checked (device, inode, size, modification and change times), so that a
// file checked before and unchanged since is not read again. Kept beside the
// hash cache as "verified.json", replaced as a whole (written aside, then
// renamed); a file that cannot be read as ours is taken for an empty cache.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/file_identity.hpp"

namespace corvane {

inline constexpr const char* kVerifyCacheName = "verified.json";

class VerifyCache {
 public:
  // The cache in the given file; empty when it is missing or not ours.
  explicit VerifyCache(std::filesystem::path file);
  // The cache in the application data folder (nothing is kept without one).
  static VerifyCache in_data_folder();

  // The verdict known for the file as it is: "" for intact, else why not.
  std::optional<std::string> find(const FileIdentity& identity) const;
  // Remembers a verdict, replacing what was known of the same inode.
  void store(const FileIdentity& identity, std::string reason);
  // Writes the cache when something changed.
  Result<void> save();

 private:
  VerifyCache() = default;
  std::optional<std::filesystem::path> file_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<FileIdentity, std::string>> entries_;
  bool changed_ = false;
};

}  // namespace corvane
