#pragma once

// What Corvane has freed so far, as its own logs tell it: the figure the
// window keeps in sight.

#include <cstdint>

#include "core/error.hpp"
#include "reclaim/move_log.hpp"

namespace corvane {

struct FreedTotal {
  // Models (and pruned store files) still in the trash, as they took the
  // disk: a restore takes an entry off the restore log, and with it its bytes.
  std::uint64_t trashed_bytes = 0;
  // Models moved to another drive and not moved back: what left their disk.
  std::uint64_t moved_bytes = 0;
  std::uint64_t total() const { return trashed_bytes + moved_bytes; }
};

// Whether a logged move took its model off the disk it was on: a path whose
// copy lies on another device than the folder it was moved from. A move
// within one disk frees nothing there.
bool moved_off_its_disk(const MoveLogEntry& entry);

// The total from the restore log (its entries still in the trash) and the
// move log (its entries that left their disk). Linked duplicates are not
// logged and not counted. Fails when either log cannot be read: a figure
// that leaves a log out would be no figure.
Result<FreedTotal> freed_total();

}  // namespace corvane
