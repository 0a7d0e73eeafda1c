#include "reclaim/trash_log.hpp"

// Putting models' files in the trash, each logged so that it can come back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/kept_aside.hpp"
#include "core/link_on_way.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/mounts.hpp"
#include "reclaim/trash_log_parts.hpp"

namespace corvane {

using namespace trash_log_parts;

namespace {

// Our own data folder, every trash folder, and whatever holds or lies inside
// one of them: trashing any of these would lose the restore log or every
// app's record of its trash items.
std::optional<std::string> protected_reason(const fs::path& path) {
  auto [name, parent] = Normalizer::split(path);
  if (name.empty()) return std::nullopt;
  auto real_parent = canonical_path(parent);
  const fs::path real = (real_parent ? *real_parent : parent) / name;
  auto overlaps = [&](const std::optional<fs::path>& folder) {
    if (!folder) return false;
    auto real_folder = canonical_path(*folder);
    const fs::path& f = real_folder ? *real_folder : *folder;
    return path_starts_with(real, f) || path_starts_with(f, real);
  };
  if (overlaps(app_data_folder())) return "Corvane's own data folder cannot be trashed";
  if (overlaps(trash::home_trash_folder())) return "the trash itself cannot be trashed";
  // Volume trash folders: $topdir/.Trash/$uid and $topdir/.Trash-$uid.
  for (const auto& part : real) {
    const std::string& text = part.native();
    if (text == ".Trash" || text.starts_with(".Trash-"))
      return "the trash itself cannot be trashed";
  }
  return std::nullopt;
}

// What a stored item takes on disk, as du counts it; a link counts only its own.
std::uint64_t stored_bytes(const TrashItem& item) {
  const fs::path stored = stored_file_of(item);
  auto status = stat_path(stored, false);
  if (!status) return 0;
  if (S_ISDIR(status->st_mode)) return trash::disk_usage(stored);
  return static_cast<std::uint64_t>(status->st_blocks) * 512;
}

// Counts an item that went into a trash folder against that folder's volume.
void count_freed(TrashResult& result, const TrashItem& item) {
  const fs::path trash = fs::path(item.id).parent_path().parent_path();
  auto real = canonical_path(trash);
  auto mount = mount_point_of(real ? *real : trash);
  TrashResult one;
  one.freed_bytes = stored_bytes(item);
  one.volumes.push_back({mount ? path_text(mount->native()) : std::string(), one.freed_bytes});
  add_freed(result, one);
}

// Whether `target` lies within another path of the request, which is
// trashed on its own: the link then goes alone.
bool within_other_path(const TrashRequest& request, std::size_t index, const fs::path& target) {
  for (std::size_t j = 0; j < request.paths.size(); ++j) {
    if (j == index || request.paths[j].find('\0') != std::string::npos) continue;
    if (path_starts_with(target, normalize_path(request.paths[j]))) return true;
  }
  return false;
}

// One path of a trash: what the entry records, and the move planned for it.
struct PathMove {
  std::string original;
  trash::PlannedMove plan;
  // This step is a link whose data is the step before it: it only goes with
  // that data, and the data goes back when the link cannot follow.
  bool link_of_previous = false;
  std::optional<TrashItem> item;
};

// One request on its way into the trash.
struct Job {
  const TrashRequest* request = nullptr;
  TrashResult* result = nullptr;
  TrashEntry entry;
  std::vector<PathMove> steps;
  std::optional<std::string> missing;
  std::uint64_t companion_bytes = 0;

  void fail(const std::string& path, const std::string& why) {
    if (!result->error) result->error = "Could not trash " + path_text(path) + ": " + why;
  }
};

// The names picked so far in one trash, so that no two paths take one name.
using Taken = std::unordered_set<std::string>;

std::optional<trash::PlannedMove> plan_step(Job& job, const std::string& path, Taken& taken,
                                            const std::string& shown_as) {
  auto plan = trash::plan_move_to_trash(path, taken);
  if (!plan) {
    job.fail(shown_as, plan.error().message);
    return std::nullopt;
  }
  taken.insert(plan->id());
  return std::move(*plan);
}

// Whether a path is still what the request expects: the same file, and when
// the whole identity is expected (a regular file's), unchanged too; a file
// put in the place of another may be given the inode number it freed.
bool still(const std::optional<FileIdentity>& expected, const struct stat& now) {
  if (!expected) return false;
  if (*expected == expected->file_only()) return expected->same_file(FileIdentity(now));
  return *expected == FileIdentity(now);
}

// Checks path number `index` of the request (npos for a companion) and plans
// its move, with the data it leads to for a link that stands for its data.
// Nothing is moved yet.
void plan_path(Job& job, const std::string& path, std::size_t index, Taken& taken) {
  const TrashRequest& request = *job.request;
  if (path.find('\0') != std::string::npos) return job.fail(path, "Invalid path");
  auto status = stat_path(path, false);
  if (!status) {
    // Gone already: nothing to do for this path, unless no path is left.
    if (!job.missing)
      job.missing = "Could not trash " + path_text(path) + ": " + status.error().message;
    return;
  }
  if (index < request.expected.size() && !still(request.expected[index], *status))
    return job.fail(path, "it is no longer what the scan found; scan again");
  if (auto reason = protected_reason(path)) return job.fail(path, *reason);
  if (request.with_link_targets && S_ISLNK(status->st_mode)) {
    // A dangling link has no data to take along and goes alone.
    auto target = canonical_path(path);
    if (target && !within_other_path(request, index, *target)) {
      const std::string shown = path_text(target->native());
      auto refuse = [&](const std::string& why) {
        if (!job.result->error) job.result->error = "Cannot trash " + shown + ": " + why;
      };
      auto target_status = stat_path(*target, false);
      if (!target_status) return refuse(target_status.error().message);
      if (index < request.expected_targets.size() && request.expected_targets[index] &&
          *request.expected_targets[index] != identity_from(*target_status))
        return refuse("it is no longer what the scan found; scan again");
      if (auto reason = protected_reason(*target)) return refuse(*reason);
      if (path_starts_with(normalize_path(path), *target))
        return refuse("it holds the link " + path_text(path) + " itself");
      // Both trash folders are checked first, so a volume without a usable
      // trash leaves both in place.
      auto data = trash::plan_move_to_trash(*target, taken);
      if (!data) return refuse(data.error().message);
      taken.insert(data->id());
      auto link = plan_step(job, path, taken, path);
      if (!link) return;
      job.steps.push_back({target->native(), std::move(*data), false, std::nullopt});
      job.steps.push_back({path, std::move(*link), true, std::nullopt});
      return;
    }
  }
  auto plan = plan_step(job, path, taken, path);
  if (plan) job.steps.push_back({path, std::move(*plan), false, std::nullopt});
}

// The entry as it stands: every planned step while pending, the moved ones
// once done.
void describe(Job& job, bool pending) {
  TrashEntry& entry = job.entry;
  entry.original_paths.clear();
  entry.trashed_paths.clear();
  entry.trashed_items.clear();
  entry.pending = pending;
  for (const auto& step : job.steps) {
    if (!pending && !step.item) continue;
    entry.original_paths.push_back(step.original);
    entry.trashed_paths.push_back(step.item ? step.item->id : step.plan.id());
    // A rename keeps the identity, so the item will have the one checked now.
    entry.trashed_items.push_back(identity_from(step.plan.status));
    if (step.item) entry.trashed_at = step.item->time_deleted;
  }
}

// The log with every job's entry as it stands, saved (when any job has a
// path to move at all).
Result<void> save_jobs(TrashLog& log, std::vector<Job>& jobs, bool pending) {
  if (std::ranges::all_of(jobs, [](const Job& job) { return job.steps.empty(); })) return {};
  for (auto& job : jobs) {
    if (job.steps.empty()) continue;
    describe(job, pending);
    auto at = std::ranges::find(log.entries(), job.entry.id, &TrashEntry::id);
    if (at != log.entries().end())
      *at = job.entry;
    else if (!job.entry.original_paths.empty())
      log.entries().push_back(job.entry);
  }
  std::erase_if(log.entries(), [](const TrashEntry& e) { return e.original_paths.empty(); });
  return log.save();
}

// Moves the planned steps from `first` on. A name taken meanwhile by another
// program is replaced by a free one, saved in the log before the item moves.
void carry_out_steps(TrashLog& log, std::vector<Job>& jobs, Job& job, std::size_t first,
                     Taken& taken) {
  for (std::size_t k = first; k < job.steps.size(); ++k) {
    PathMove& step = job.steps[k];
    if (step.link_of_previous && !job.steps[k - 1].item) continue;
    Result<TrashItem> item = std::unexpected(Error{});
    for (int attempt = 0; attempt < 100; ++attempt) {
      item = trash::carry_out(step.plan);
      if (item || item.error().code != EEXIST) break;
      if (auto named = trash::pick_free_name(step.plan, taken); !named) {
        item = std::unexpected(named.error());
        break;
      }
      taken.insert(step.plan.id());
      if (auto saved = save_jobs(log, jobs, true); !saved) {
        item = std::unexpected(saved.error().prefixed("the restore log could not be saved: "));
        break;
      }
    }
    if (item) {
      step.item = std::move(*item);
      count_freed(*job.result, *step.item);
      continue;
    }
    if (step.link_of_previous) {
      job.fail(step.original, item.error().message);
      // The data goes back beside its link; should that fail too, the entry
      // keeps the data so that it can still be restored.
      PathMove& data = job.steps[k - 1];
      if (trash::restore_item(*data.item)) data.item.reset();
      continue;
    }
    const bool data_of_link = k + 1 < job.steps.size() && job.steps[k + 1].link_of_previous;
    if (data_of_link)
      job.result->error = job.result->error ? job.result->error
                                            : "Cannot trash " + path_text(step.original) + ": " +
                                                  item.error().message;
    else
      job.fail(step.original, item.error().message);
  }
}

}  // namespace

TrashResult trash_model(const TrashRequest& request) {
  return std::move(trash_models({request}).front());
}

std::vector<TrashResult> trash_models(const std::vector<TrashRequest>& requests,
                                      std::vector<std::string>* entry_ids) {
  std::vector<TrashResult> results(requests.size());
  if (std::ranges::all_of(requests, [](const TrashRequest& r) { return r.paths.empty(); })) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      results[i].error = "There is nothing to trash for " + requests[i].model_name;
    return results;
  }
  // The log is held from the first save to the last: an entry that another
  // holder finds pending is one whose trash was cut short.
  auto log = TrashLog::open();
  if (!log) {
    for (auto& result : results) result.error = log.error().message;
    return results;
  }
  std::vector<Job> jobs(requests.size());
  Taken taken;
  const std::string stamp = std::to_string(clock_since_epoch(std::chrono::nanoseconds{}));
  const std::int64_t now = clock_since_epoch(std::chrono::seconds{});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Job& job = jobs[i];
    job.request = &requests[i];
    job.result = &results[i];
    for (std::size_t p = 0; p < requests[i].paths.size(); ++p)
      plan_path(job, requests[i].paths[p], p, taken);
    job.entry.id = requests[i].model_id + "-" + stamp;
    // Nanosecond identifiers of one batch could still meet: the index keeps them apart.
    if (requests.size() > 1) job.entry.id += "-" + std::to_string(i);
    job.entry.model_name = requests[i].model_name;
    job.entry.source = requests[i].source;
    job.entry.size_bytes = requests[i].size_bytes;
    job.entry.trashed_at = now;
  }
  // Every item is named in the log before it moves.
  if (auto saved = save_jobs(*log, jobs, true); !saved) {
    for (auto& result : results)
      if (!result.error)
        result.error = saved.error().prefixed("The restore log could not be saved: ").message +
                       "; nothing was moved";
    return results;
  }
  for (auto& job : jobs) {
    carry_out_steps(*log, jobs, job, 0, taken);
    const bool any_moved =
        std::ranges::any_of(job.steps, [](const PathMove& s) { return s.item.has_value(); });
    // Further paths that go with the moved ones (data nothing else uses any
    // more), asked for once they are gone, and logged before they move.
    if (any_moved && !job.result->error && job.request->companions) {
      const std::size_t first = job.steps.size();
      std::vector<std::uint64_t> sizes;
      for (const auto& path : job.request->companions()) {
        const std::size_t before = job.steps.size();
        plan_path(job, path, std::string::npos, taken);
        for (std::size_t k = before; k < job.steps.size(); ++k)
          sizes.push_back(static_cast<std::uint64_t>(job.steps[k].plan.status.st_size));
      }
      if (job.steps.size() > first) {
        if (auto saved = save_jobs(*log, jobs, true); !saved) {
          job.result->error =
              saved.error().prefixed("The restore log could not be saved: ").message;
          job.steps.resize(first);
        } else {
          carry_out_steps(*log, jobs, job, first, taken);
          for (std::size_t k = first; k < job.steps.size(); ++k)
            if (job.steps[k].item) job.companion_bytes += sizes[k - first];
        }
      }
    }
  }
  for (auto& job : jobs) {
    describe(job, false);
    job.result->deleted_paths = job.entry.original_paths;
    if (job.result->deleted_paths.empty() && !job.result->error)
      job.result->error =
          job.missing ? *job.missing : "There is nothing to trash for " + job.request->model_name;
    job.entry.size_bytes = job.request->size_bytes + job.companion_bytes;
    job.entry.disk_bytes = job.result->freed_bytes;
    if (entry_ids && !job.entry.original_paths.empty()) entry_ids->push_back(job.entry.id);
  }
  if (auto saved = save_jobs(*log, jobs, false); !saved) {
    for (auto& job : jobs)
      if (!job.entry.original_paths.empty() && !job.result->error)
        job.result->error =
            "Trashed, but the restore log could not be saved: " + saved.error().message;
  }
  for (auto& result : results) result.success = !result.deleted_paths.empty() && !result.error;
  return results;
}

}  // namespace corvane
