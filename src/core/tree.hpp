#pragma once

// Whole trees of files, removed or copied through the walker: a bounded number
// of open descriptors whatever the depth, and never a link followed below the
// top. Failures carry the errno of the step that failed as their code.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/work.hpp"

namespace corvane {

// The steps of a copy that a caller may take over, to count them or to make
// one fail at an exact point; the defaults do the real work.
class CopyOps {
 public:
  virtual ~CopyOps() = default;
  // Copies the rest of the open file `from_fd` (the file at `source`) into
  // `to_fd`; 0 or the errno of the failure. When `to_fd` is a regular file,
  // only the data of `from_fd` is written and its holes are left as holes
  // (the target's size is set to match).
  virtual int copy_bytes(int from_fd, int to_fd, const std::filesystem::path& source);
};

// Removes what is at `path`: a file, a link (not what it points to) or a
// folder with everything in it. Folders inside that their owner may not
// write, read or enter are opened up first: they are still the owner's to
// delete. Nothing there is fine. Goes on past a failure and fails with the
// first one. Nothing of another mount is touched (by mount id, so a bind
// mount counts): a folder that is a mount point, or one that holds a mount
// where the walk meets it, stops the remove with EXDEV and the text
// "{mount} is another mounted volume; Corvane does not delete across volumes".
Result<void> remove_tree(const std::filesystem::path& path);

// One entry of a tree as it was when it was copied, taken before its bytes
// were read: an entry whose identity is the same later has not been changed
// since (a write moves the change time even when it puts the modification
// time back).
struct CopiedEntry {
  std::string relative;  // below the top ("" for the top itself)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t disk_bytes = 0;  // allocated (blocks of 512)
  std::uint64_t links = 1;
  std::uint32_t mode = 0;
  bool same_as(const struct stat& st) const;
};
using CopyRecord = std::vector<CopiedEntry>;

// What `st` says of an entry, as a record holds it.
CopiedEntry copied_entry(std::string relative, const struct stat& st);

// The allocated bytes that removing the copied tree frees: each file counted
// once, and one with names outside the tree not at all.
std::uint64_t freed_by_removing(const CopyRecord& record);

// Copies `from` (a file, a link, or a folder with everything in it) to `to`,
// which must not exist yet. Links are copied as links, permission bits and
// access and modification times are kept, holes in sparse files stay holes,
// files are read without touching their access time where the kernel lets
// us, and every file and folder copied is on disk when this returns. A copy
// that fails removes all that it made, never something that was already at
// `to`. Sockets, pipes and devices have no bytes to carry and fail the copy.
// A mount inside `from` fails it with EXDEV and the text
// "{mount} is another mounted volume; Corvane does not copy across volumes".
// With `record`, each entry copied is noted there as it was copied. With
// `work`, the bytes copied advance it, and a cancel stops the copy between
// two files or two chunks of one (at most 64 MiB apart); the copy then
// fails with kCancelledText and, as any failed copy, leaves nothing of itself.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                       CopyOps& ops, CopyRecord* record = nullptr, const WorkToken* work = nullptr);

// Makes a folder's entries durable. A file system that cannot sync folders
// is no failure.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace corvane
