#pragma once

// Whole trees of files, removed or copied through the walker: a bounded number
// of open descriptors whatever the depth, and never a link followed below the
// top. Failures carry the errno of the step that failed as their code.

#include <filesystem>

#include "core/error.hpp"

namespace corvane {

// The steps of a copy that a caller may take over, to count them or to make
// one fail at an exact point; the defaults do the real work.
class CopyOps {
 public:
  virtual ~CopyOps() = default;
  // Copies the rest of the open file `from_fd` (the file at `source`) into
  // `to_fd`; 0 or the errno of the failure.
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

// Copies `from` (a file, a link, or a folder with everything in it) to `to`,
// which must not exist yet. Links are copied as links, permission bits are
// kept, and every file and folder copied is on disk when this returns. A copy
// that fails removes all that it made, never something that was already at
// `to`. Sockets, pipes and devices have no bytes to carry and fail the copy.
// A mount inside `from` fails it with EXDEV and the text
// "{mount} is another mounted volume; Corvane does not copy across volumes".
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                       CopyOps& ops);

// Makes a folder's entries durable. A file system that cannot sync folders
// is no failure.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace corvane
