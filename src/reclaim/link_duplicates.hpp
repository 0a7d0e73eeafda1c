#pragma once

// Replaces copies of one file held by several tools with links to a single
// copy: where the file system shares blocks between files, the copy's blocks
// are given up for the kept copy's in place (a deduplication: the kernel
// compares the bytes under its own lock, and the copy keeps its inode, mode,
// owner and times), else a hard link, made only between files of the same
// owner, group and mode, since one inode cannot have two sets of them.
// Nothing is taken on trust: every copy is checked to be the file the find
// hashed and compared byte for byte with the kept copy while both are held
// open (by the kernel, where it shares blocks), no file that a program holds
// open for writing is touched, and each hard link is made under a temporary
// name in the copy's folder, checked, and renamed over the copy in one step,
// so a copy is either the old file or the link, never missing or partial.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content_hash.hpp"
#include "core/hash_cache.hpp"
#include "scanners/duplicates.hpp"

namespace corvane {

inline constexpr const char* kOtherFileSystemText =
    "On another file system than the copy kept; not touched";
inline constexpr const char* kChangedText = "Changed since it was found; not touched";
inline constexpr const char* kMisnamedText =
    "Its content does not match the hash its name claims; not linked";
inline constexpr const char* kDiffersText = "Its content differs from the other copies; not linked";
inline constexpr const char* kAloneText = "No other copy is proven identical; nothing linked";
inline constexpr const char* kOwnerText =
    "Its owner or permissions differ from the kept copy; not linked";
inline constexpr const char* kKeptChangedText =
    "The copy kept changed since it was found; not linked";

struct SkippedCopy {
  std::string path;  // exact bytes
  std::string reason;
  std::string sha256;
};

struct LinkReport {
  std::vector<std::string> linked;  // exact bytes
  std::vector<SkippedCopy> skipped;
  std::uint64_t freed_bytes = 0;
  std::uint64_t reflinks = 0;    // of linked, how many are clones
  std::uint64_t hard_links = 0;  // and how many hard links
};

// The steps a test takes over to change a copy or fail at an exact point.
class LinkOps {
 public:
  virtual ~LinkOps() = default;
  // Once every copy was checked against the find and opened, before any
  // byte is compared or link made.
  virtual void after_checks() {}
  // Between making the link under its temporary name and the last checks
  // before renaming it over the copy: 0 or the errno to fail that copy with.
  virtual int before_rename(const std::filesystem::path& /*temp*/,
                            const std::filesystem::path& /*copy*/) {
    return 0;
  }
  // After the last checks, right before the kernel is asked to share the
  // kept copy's blocks with the copy: 0 or the errno to fail that copy with.
  virtual int before_sharing(const std::filesystem::path& /*copy*/) { return 0; }
  // Whether shared blocks are tried at all (tests force the hard link path).
  virtual bool try_reflink() const { return true; }
};

// Links the copies of one group (as find_duplicates returned it, kept copy
// first) on the kept copy's file system. Copies elsewhere are skipped
// untouched, as is every copy that changed since the find (its change time
// included), whose content is not the group's now, that a program has open
// for writing, or that could not be replaced; what a skipped copy was stays
// exactly as it was. Copies whose blocks are the kept copy's already are left
// as they are and free nothing. `work` (when given) advances by the bytes
// compared. Fails only when cancelled, between two copies shared or before
// the comparison's next read; what was linked by then is in `report`.
Result<void> link_group(const DuplicateGroup& group, HashCache& cache, const WorkToken* work,
                        LinkOps& ops, LinkReport& report);

// A hard link is made under ".corvane-link-{pid}-{n}" in the copy's folder
// and renamed over the copy; a run cut off in between leaves that name, a
// second name of the kept copy, behind.
inline constexpr const char* kLinkTempPrefix = ".corvane-link-";

// The process id in a temporary link name; nothing for any other name.
std::optional<pid_t> link_temp_owner(std::string_view name);

// Whether no process has this id any more (never this process).
bool process_gone(pid_t pid);

// Removes, from the folders of the group's copies, the temporary link names
// whose process is gone and which are one more name of a file one of the
// copies' names still leads to; any other such name is left alone. The paths
// removed.
std::vector<std::string> remove_stale_link_names(const DuplicateGroup& group);

}  // namespace corvane
