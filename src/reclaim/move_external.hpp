#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/tree.hpp"

namespace corvane {

class TrustedMoveDestinations;

// A model as it was asked to move.
struct ModelToMove {
  std::string model_id;
  std::string model_name;
  std::string source;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> paths;
};

struct MoveResult {
  bool success = false;
  std::vector<std::string> moved_to;
  std::vector<std::string> symlinks_created;
  // The allocated bytes that left the sources' disks: only what moved to
  // another volume and whose old copy is gone.
  std::uint64_t freed_bytes = 0;
  std::optional<std::string> error;
  // For each path whose move failed part way, what it left: which copies are
  // where and whether they are whole. Only in the JSON when there is one.
  std::vector<std::string> failure_states = {};
  // The code of the error (an errno value or an ErrorCode) when the move
  // failed before anything moved; kFailed stands for any other error.
  std::optional<int> error_code = {};
  // The move was stopped before all its sources had moved. Only in the JSON
  // when true.
  bool cancelled = false;
};

ojson to_json(const MoveResult& result);

inline constexpr const char* kPickDestinationTitle = "Select a destination folder for moved models";

// The file-system calls of a move that can fail between its steps. Each
// returns 0 or the errno of the failure. The move itself calls the real ones;
// tests override single calls to make a failure happen at an exact point.
// Copies of whole trees go through copy_bytes (from CopyOps): copying the rest
// of the open file `from_fd` (the file at `source`) into `to_fd`.
class MoveFileOps : public CopyOps {
 public:
  // Renames without ever replacing something at `to`.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove_file(const std::filesystem::path& path);
  // Removes a folder with everything in it.
  virtual int remove_folder(const std::filesystem::path& path);
  virtual int symlink(const std::filesystem::path& target, const std::filesystem::path& at);
};

// The canonical form of a folder the user gave or picked; fails with
// "Cannot access destination folder: ..." or "Destination must be a folder".
Result<std::filesystem::path> canonical_destination(const std::filesystem::path& folder);

// The canonical destination when it was picked with the app's picker in this run.
Result<std::filesystem::path> check_destination(const std::filesystem::path& folder,
                                                const TrustedMoveDestinations& trusted);

// Moves the sources into `destination` (a canonical folder): all are checked
// before the first is touched; each then moves by rename or hard link when it
// can and by copy-then-remove otherwise, and with `create_symlink` leaves an
// absolute link to its new place behind. A copy is made under a temporary
// name and renamed into place once whole; the source is renamed aside, the
// link made, and only then the source removed. A copied source is compared,
// just before it is set aside, with what it was as each of its entries was
// copied: when anything in it changed or is open for writing, the copy goes
// and the source stays ("Cannot move {path}: {file} changed while it was
// copied; nothing was moved"). Every step is recorded in the move journal
// first. Moves that were cut off are finished or rolled back before anything
// else, and a source whose earlier move left its whole copy at the
// destination is finished as one of this move's items. Each path of
// `models` that moves is logged in the move log under its model, as soon as
// it is at its new place (a path two models share, with the first).
// With `work`, the bytes copied advance it (started on the models' sizes)
// and each source is its current item. A cancel stops the move until a
// source is set aside: a copy under way stops and goes, a whole copy placed
// already is taken back, and the source stays where it was; a source set
// aside already is finished (its copy is whole, and finishing is quick). The
// sources after it are not touched. The answer then has "cancelled" true and
// the error kCancelledText (unless another error came first).
MoveResult move_paths(const std::filesystem::path& destination,
                      const std::vector<std::string>& sources, bool create_symlink,
                      const std::vector<ModelToMove>& models = {}, const WorkToken* work = nullptr);
MoveResult move_paths(const std::filesystem::path& destination,
                      const std::vector<std::string>& sources, bool create_symlink,
                      MoveFileOps& ops, const std::vector<ModelToMove>& models = {},
                      const WorkToken* work = nullptr);

// What finishing or rolling back one cut-off move did.
struct RecoveredMove {
  std::string source;
  std::string target;
  bool finished = false;          // the move is complete (else it was rolled back)
  bool linked = false;            // the link is at the source's place
  std::uint64_t freed_bytes = 0;  // what left the source's disk
  std::optional<std::string> error;
  std::optional<std::string> state;  // what was left when something failed
};

// Finishes (when the whole copy is at its destination) or rolls back every
// move in the journal that no running move has in flight; an entry stays
// only when a step of that fails. Quick when there is no journal.
std::vector<RecoveredMove> recover_moves();
std::vector<RecoveredMove> recover_moves(MoveFileOps& ops);

}  // namespace corvane
