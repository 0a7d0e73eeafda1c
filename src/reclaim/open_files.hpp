#pragma once

// Which files a running process has open for writing, as /proc shows them:
// a download that is still going must not have its file taken away.

#include <cstdint>
#include <set>
#include <utility>

namespace corvane {

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Those of `files` that some process this user may look at (its own, as a
// rule) has open for writing. Processes that end or that cannot be looked
// at while this runs are passed over.
std::set<FileIdentity> files_open_for_writing(const std::set<FileIdentity>& files);

}  // namespace corvane
