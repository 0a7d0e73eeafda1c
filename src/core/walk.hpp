#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

enum class FileType { Regular, Directory, Symlink, Other };

class Walker;
struct StatSlot;  // a status that a helper thread may read ahead (walk.cpp)

// One entry of a walk. It stays valid until the walker moves on.
class WalkEntry {
 public:
  // Full path as raw bytes (the root as given, children joined with "/").
  const std::string& path() const { return path_; }
  // Last component as raw bytes (for the root, the last component of the root path).
  std::string_view name() const;
  // The path below the walk's root as raw bytes ("" for the root itself,
  // "a/b" for a grandchild).
  std::string_view relative_path() const;
  // 0 for the root, 1 for its children, and so on.
  int depth() const { return depth_; }
  // The entry's own type: a link below the root is a Symlink, whatever it points to.
  FileType type() const { return type_; }
  bool is_file() const { return type_ == FileType::Regular; }
  bool is_dir() const { return type_ == FileType::Directory; }
  bool is_symlink() const { return type_ == FileType::Symlink; }

  // The entry's status, not following links (the root's follows, as the walk
  // itself follows the root). Fails with
  // "IO error for operation on {path}: {system error}".
  std::expected<struct stat, std::string> status() const;

 private:
  friend class Walker;
  std::string path_;
  std::size_t name_offset_ = 0;
  std::size_t relative_offset_ = 0;
  int depth_ = 0;
  FileType type_ = FileType::Other;
  int parent_fd_ = -1;  // folder the entry lives in, -1 when only the full path works
  bool is_root_ = false;
  mutable bool have_stat_ = false;
  mutable bool status_asked_ = false;
  mutable struct stat stat_ {};
  StatSlot* slot_ = nullptr;  // where a helper may have put this entry's status
};

// Depth-first, pre-order walk of a folder tree through folder descriptors:
// a folder's entry comes before its contents, which come in the order the file
// system lists them. Links below the root are reported, never followed; the
// root is followed. Entries that cannot be read are skipped. Only a bounded
// number of folders are held open, so very deep trees cannot exhaust
// descriptors. When the caller asks for the status of (nearly) every file, a
// helper thread reads the statuses of a folder's files ahead of it; the order
// and content of the walk stay the same.
class Walker {
 public:
  explicit Walker(const std::filesystem::path& root);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry, or nullptr when the walk is over.
  const WalkEntry* next();
  // Do not descend into the folder entry that next() just returned.
  void skip_current_dir() { descend_ = false; }

 private:
  struct State;
  void push_pending_dir();
  void limit_open_frames();
  std::string root_;
  bool started_ = false;
  bool descend_ = false;
  WalkEntry entry_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
