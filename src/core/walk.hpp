#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/work.hpp"

namespace corvane {

enum class FileType { Regular, Directory, Symlink, Other };

// How one walk goes; each caller chooses for its own walk.
struct WalkOptions {
  // Helper threads read the statuses of a folder's files ahead of the walk.
  // Worth it only for walks that ask for the status of (nearly) every file.
  bool read_ahead = false;
  // Entries deeper than this are not reached (0: the root alone); -1 for no limit.
  int max_depth = -1;
  // Folders on another file system than the root's are reported, not entered.
  bool same_file_system = false;
  // Every folder that was entered comes a second time after its contents,
  // with leaving() true: the walk is then also a post-order walk.
  bool contents_first = false;
  // Failures come out as entries with error() set: a folder that cannot be
  // opened or read to its end (after its own entry), an entry whose type
  // cannot be learnt, a root that cannot be reached. Otherwise they are
  // skipped in silence.
  bool report_errors = false;
  // The root is followed when it is a link; otherwise a link root is
  // reported as a link and nothing below it is reached.
  bool follow_root = true;
  // Folders on another mount than the root's are not entered; with
  // report_errors their entry comes a second time with error() EXDEV. Mounts
  // are told apart by mount id, so a bind mount of the root's own file system
  // is another mount too.
  bool same_mount = false;
};

// The mount id of what `name` names in `dir_fd` (a final link is not
// followed, an automount point not triggered). Before Linux 5.8 the kernel has
// no mount ids, and the device number stands in. Nothing when it cannot be
// examined.
std::optional<std::uint64_t> mount_id_at(int dir_fd, const char* name,
                                         int flags = AT_SYMLINK_NOFOLLOW);

// Counts the folders that walks enter, for a long scan's progress, and which
// of its walkers (by the number it handed to WalkTallyScope) entered one last.
// Once `work` (when set) is cancelled, every walk counted here ends: its
// next() returns nullptr.
struct WalkTally {
  std::atomic<std::uint64_t> folders{0};
  std::atomic<int> last_walker{-1};
  const WorkToken* work = nullptr;
};

// While it lives, every folder a Walker on this thread enters is counted in
// `tally` (when not null) as walker `index`. One relaxed add per folder: far
// below the cost of opening it.
class WalkTallyScope {
 public:
  WalkTallyScope(WalkTally* tally, int index);
  ~WalkTallyScope();
  WalkTallyScope(const WalkTallyScope&) = delete;
  WalkTallyScope& operator=(const WalkTallyScope&) = delete;

 private:
  WalkTally* previous_tally_;
  int previous_index_;
};

class Walker;
struct StatSlot;   // a status that a helper thread may read ahead (walk.cpp)
struct WalkFrame;  // a folder being listed (walk.cpp)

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
  // A folder's second entry, after its contents (contents_first walks only).
  bool leaving() const { return leaving_; }
  // 0, or the errno of the failure this entry reports (report_errors walks only).
  int error() const { return error_; }

  // Where the *at system calls reach this entry: the open folder that holds
  // it with its name, or AT_FDCWD with the full path. Valid as long as the
  // entry; the name is a NUL-terminated tail of path().
  int at_fd() const;
  const char* at_name() const;

  // The entry's status, not following links (the root's follows when the
  // walk follows the root). Fails with
  // "IO error for operation on {path}: {system error}".
  Result<struct stat> status() const;

 private:
  friend class Walker;
  std::string path_;
  std::size_t name_offset_ = 0;
  std::size_t relative_offset_ = 0;
  int depth_ = 0;
  FileType type_ = FileType::Other;
  int parent_fd_ = -1;  // folder the entry lives in, -1 when only the full path works
  bool is_root_ = false;
  bool follow_ = true;  // the root's status follows a link
  bool leaving_ = false;
  int error_ = 0;
  mutable bool have_stat_ = false;
  mutable struct stat stat_ {};
  StatSlot* slot_ = nullptr;  // where a helper may have put this entry's status
};

// Depth-first, pre-order walk of a folder tree through folder descriptors:
// a folder's entry comes before its contents, which come in the order the file
// system lists them. Links below the root are reported, never followed.
// Only a bounded number of folders are held open whatever the depth: the
// shallowest are read to their end and closed, and opened again through ".."
// of their child (checked to be the same folder) when the walk comes back.
class Walker {
 public:
  explicit Walker(const std::filesystem::path& root, WalkOptions options = {});
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry, or nullptr when the walk is over.
  const WalkEntry* next();
  // Do not descend into the folder entry that next() just returned.
  void skip_current_dir() { descend_ = false; }

  // Batches of files whose statuses were handed to helper threads so far
  // (for tests and measurements).
  std::uint64_t read_ahead_batches() const;

 private:
  struct State;
  int push_pending_dir();
  void limit_open_frames();
  bool reopen_from_child(WalkFrame& frame, int child_fd);
  const WalkEntry* folder_entry(std::size_t frame_index, bool leaving, int error);
  std::string root_;
  WalkOptions options_;
  bool started_ = false;
  bool descend_ = false;
  WalkEntry entry_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
