#pragma once

// Keeping the fast disk under a budget: which models, least used first, go
// to a cold drive (leaving links) or to the trash so that the stores take no
// more than the budget on the home folder's disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "core/error.hpp"
#include "core/model.hpp"

namespace corvane {

enum class BudgetTarget { Cold, Trash };

struct BudgetRequest {
  // What the stores may take on the home folder's disk, or what to free
  // there; exactly one of them is above 0.
  std::uint64_t budget_bytes = 0;
  std::uint64_t free_bytes = 0;
  BudgetTarget target = BudgetTarget::Trash;
  std::string cold_dir;  // for BudgetTarget::Cold
  bool include_loose = false;
  // Only models not used for this many days (0: any); an unknown last use
  // counts as the oldest.
  std::uint64_t older_than_days = 0;
};

struct BudgetItem {
  std::string model_id;
  std::string name;
  std::uint64_t disk_bytes = 0;
  std::optional<std::int64_t> last_used;
  std::string reason;
};

struct BudgetSkip {
  std::string model_id;
  std::string reason;
};

struct BudgetPlan {
  std::vector<BudgetItem> items;  // in the order they go
  std::uint64_t frees_bytes = 0;
  std::uint64_t after_bytes = 0;  // what the stores take on the disk afterwards
  std::vector<BudgetSkip> skipped;
  std::uint64_t fast_bytes = 0;  // what they take now
};

// The canonical cold folder when models may go there: it exists, is
// writable, lies outside every place Corvane looks for models and on
// another file system than the home folder ("{dir} is on the same disk;
// moving there frees nothing").
Result<std::filesystem::path> check_cold_folder(const std::string& dir);

// The plan for the records of the caller's list (context.last_scan), or of a
// fresh scan kept as that list when there is none.
Result<BudgetPlan> plan_budget(const BudgetRequest& request, CommandContext& context);

ojson to_json(const BudgetPlan& plan);

}  // namespace corvane
