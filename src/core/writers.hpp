#pragma once

// Whether some program has a file open for writing, asked of the kernel with a
// read lease: F_SETLEASE(F_RDLCK) is refused with EAGAIN while any descriptor
// of the file, in any process of any user, is open for writing. /proc shows
// only our own processes, so a download run by another user in a shared cache
// is seen only this way. The lease is given back at once: holding it would
// make the next writer's open() wait for us.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace corvane {

enum class Writers {
  kNone,     // nobody has it open for writing (ourselves included)
  kWriting,  // someone has it open for writing
  kUnknown,  // the kernel would not say: not the file's owner, or no leases here
};

// Asks about the regular file open at `fd`. The descriptor must be open
// read-only, and this process must hold no writable descriptor of the file.
Writers writers_of(int fd);

// Clears a file for a destructive step, or says why it is not touched:
// "{path} is open for writing by another program; not touched" (kBusy) when
// someone writes it; when the kernel cannot tell and the file is another
// user's, it is refused unless we run as root, whose lease is never refused
// for ownership. `status` is the file's status from the same descriptor.
Result<void> check_not_being_written(int fd, const struct stat& status,
                                     const std::filesystem::path& shown);

// The same for a file known by its path: opened read-only without following
// a final link, without touching its access time where we may.
Result<void> check_not_being_written(const std::filesystem::path& path);

// The texts above, for callers that word their own checks.
std::string open_for_writing_text(const std::filesystem::path& path);
std::string not_ours_text(const std::filesystem::path& path);

}  // namespace corvane
