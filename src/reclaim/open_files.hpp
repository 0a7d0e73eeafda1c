#pragma once

// Which files a running process has open for writing, as /proc shows them:
// a download that is still going must not have its file taken away.

#include <set>

#include "core/file_identity.hpp"

namespace corvane {

// Those of `files` (known by device and inode only: see file_only) that some process this user may
// look at (its own, as a rule) has open for writing. Processes that end or that cannot be looked at
// while this runs are passed over.
std::set<FileIdentity> files_open_for_writing(const std::set<FileIdentity>& files);

}  // namespace corvane
