#pragma once

// The work of the bulk commands on records a fresh scan has matched, shared
// by the commands that name models and the budget's plan: one way to move
// and one way to trash, whatever picked the records.

#include <filesystem>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/work.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trash_log.hpp"

namespace corvane {

// Moves each record into its target folder in turn, one move (and one move
// log entry) per record, reporting one stretch of bytes for all of them.
// Stops at the first record whose move fails or is stopped; `moved` gets,
// for each record, whether its move went through.
MoveResult move_records_each(const std::vector<std::filesystem::path>& targets,
                             const std::vector<ModelEntry>& models, bool create_symlink,
                             const WorkToken* work, std::vector<bool>* moved = nullptr);

struct TrashedRecords {
  TrashResult all;                     // joined over the records
  std::vector<std::string> entry_ids;  // the restore log entries made
  std::vector<bool> trashed;           // per record: its request went through
};

// Trashes the records as move_models_to_trash does: a link goes with its
// data, an Ollama tag takes the layers no other tag uses any more, and with
// someone following, the work goes in groups that report and can be stopped.
TrashedRecords trash_records(const std::vector<ModelEntry>& models, const WorkToken* work);

}  // namespace corvane
