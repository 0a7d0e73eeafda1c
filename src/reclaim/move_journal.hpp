#pragma once

// The record of moves in flight, kept in "move_journal.json" in the
// application data folder: for each path being moved, where it goes, the
// temporary names on the way and the last step done. A move that was cut off
// (a crash, a kill, a power cut) is finished or rolled back from it at the
// next start.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_identity.hpp"

namespace corvane {

inline constexpr const char* kMoveJournalName = "move_journal.json";

// The steps of one path's move, in order. A copy is made under `partial`,
// renamed to `target` when whole, then the source is renamed to `aside`,
// the link is made at the source's place and `aside` is removed.
enum class MoveStep {
  kStarted,   // nothing made yet, or a copy under way at `partial`
  kCopied,    // the whole copy is on disk at `partial`
  kPlaced,    // the copy (or the source itself) is at `target`
  kSetAside,  // the source is at `aside`
  kLinked,    // the link is at the source's place
};

std::string_view step_name(MoveStep step);

// Which item is at `path` itself (links not followed), by device and inode
// only (a move renames, which moves the change time); nothing when it is not
// there or cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Which move-log entry a path's move belongs to, so that the move is logged
// (and can be moved back) however it ends: in the run that began it, or in
// the recovery of a run that was cut off.
struct MoveLogNote {
  std::string entry_id;
  std::string model_id;
  std::string model_name;
  std::string source;  // the kind of the model's source
  std::uint64_t size_bytes = 0;
  std::int64_t moved_at = 0;  // seconds since the epoch
  std::string given;          // the path as the model lists it
  bool operator==(const MoveLogNote&) const = default;
};

struct MoveJournalEntry {
  std::string id;
  std::filesystem::path source;  // absolute
  std::filesystem::path target;
  std::filesystem::path partial;  // the copy under way, beside `target`
  std::filesystem::path aside;    // the source set aside, beside `source`
  MoveStep step = MoveStep::kStarted;
  bool symlink = false;  // a link is to be left at the source's place
  FileIdentity source_identity;
  // The source's size and modification time when the move began: a source changed
  // since is never removed for an older copy.
  std::uint64_t source_size = 0;
  std::int64_t source_modified_ns = 0;
  // Its change time then, which moves even when a write puts the
  // modification time back; absent from journals written before it was kept.
  std::optional<std::int64_t> source_changed_ns;
  // The finished copy's identity, known from kCopied on (the source's own
  // when it moved by rename or hard link).
  std::optional<FileIdentity> copy_identity;
  // The allocated bytes that removing the source frees, known once it is
  // copied.
  std::optional<std::uint64_t> freed_bytes;
  std::optional<MoveLogNote> log;
};

// The journal's text, and back; nothing when any part is not valid.
std::string move_journal_text(const std::vector<MoveJournalEntry>& entries);
std::optional<std::vector<MoveJournalEntry>> parse_move_journal(std::string_view text);

// Each of these takes the journal's lock, loads it, makes one change and
// writes it atomically (removing the file once no entry is left).
Result<void> journal_add(const MoveJournalEntry& entry);
Result<void> journal_update(const MoveJournalEntry& entry);
Result<void> journal_remove(const std::string& id);

// The entries as they are now, without keeping the lock.
std::vector<MoveJournalEntry> journal_entries();
bool journal_exists();

// Held by every move while it runs (shared, so moves in several windows or
// commands go on side by side) and, alone, by the recovery of cut-off moves:
// what a running move has in flight is never taken for cut off.
class MovesRunning {
 public:
  // Waits for a recovery under way to end; fails when it takes too long.
  static Result<MovesRunning> share();
  // Nothing when some move is running now.
  static std::optional<MovesRunning> alone();

  MovesRunning(MovesRunning&& other) noexcept;
  MovesRunning& operator=(MovesRunning&&) = delete;
  MovesRunning(const MovesRunning&) = delete;
  MovesRunning& operator=(const MovesRunning&) = delete;
  ~MovesRunning();

 private:
  explicit MovesRunning(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane
