#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/bulk_actions.hpp"
#include "commands/commands.hpp"
#include "commands/desktop.hpp"
#include "commands/destination_picker.hpp"
#include "commands/last_scan.hpp"
#include "core/preferences.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/move_plan.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Moves the paths of the models with these ids, as a fresh scan reports them
// (each still the record the caller's list showed), to a destination the user
// picked in this run.
Outcome run_move(const Args& args, CommandContext& context, const std::vector<std::string>& ids) {
  auto destination = check_destination(args.text("destDir"), context.trusted);
  if (!destination) return std::unexpected(destination.error());
  // A move is undone from its log entry: none starts while the log cannot
  // be read (the user sets it aside first).
  if (auto log = MoveLog::read(); !log) return std::unexpected(log.error());
  auto models = resolve_seen_models(ids, args.boolean("includeLoose"), context);
  if (!models) return std::unexpected(models.error());
  std::vector<std::string> sources;
  std::vector<ModelToMove> logged;
  for (const auto& m : *models) {
    sources.insert(sources.end(), m.all_paths.begin(), m.all_paths.end());
    logged.push_back({m.id, m.name, to_string(m.source), m.size_bytes, m.all_paths});
  }
  // Each path is logged as it moves. The data has moved whatever the log
  // says; an unsaved log only means a move cannot be undone from the window,
  // so the answer stays as it is.
  return to_json(
      move_paths(*destination, sources, args.boolean("createSymlink"), logged, context.work));
}

// Makes the folder `name` in `destination` unless it is there; tells whether
// this call made it. A link or a file by that name is refused: the models
// would land somewhere the user did not pick.
Result<bool> make_subfolder(const fs::path& destination, const std::string& name) {
  const fs::path folder = destination / name;
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  if (errno != EEXIST)
    return std::unexpected(os_error(errno).prefixed("Cannot create " + path_text(folder) + ": "));
  auto there = stat_path(folder, false);
  if (!there || !S_ISDIR(there->st_mode))
    return std::unexpected(Error{EEXIST, "Destination already exists: " + path_text(folder)});
  return false;
}

}  // namespace

MoveResult move_records_each(const std::vector<fs::path>& targets,
                             const std::vector<ModelEntry>& models, bool create_symlink,
                             const WorkToken* work, std::vector<bool>* moved) {
  // One stretch of bytes for the whole request, as a single move reports it:
  // each model's move counts on from where the one before ended.
  std::uint64_t total = 0;
  for (const auto& m : models) total += m.size_bytes;
  std::uint64_t before = 0;
  if (moved) moved->assign(models.size(), false);

  MoveResult all;
  all.success = true;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    std::optional<WorkToken> part;
    if (work) {
      const WorkToken* whole = work;
      part.emplace(WorkListener{[whole, before, total](std::uint64_t done, std::uint64_t) {
                                  whole->report(before + done, total);
                                },
                                [whole](std::string_view current) { whole->note(current); }},
                   whole);
    }
    MoveResult result = move_paths(targets[i], m.all_paths, create_symlink,
                                   {{m.id, m.name, to_string(m.source), m.size_bytes, m.all_paths}},
                                   part ? &*part : nullptr);
    before += m.size_bytes;
    all.cancelled = all.cancelled || result.cancelled;
    all.moved_to.insert(all.moved_to.end(), result.moved_to.begin(), result.moved_to.end());
    all.symlinks_created.insert(all.symlinks_created.end(), result.symlinks_created.begin(),
                                result.symlinks_created.end());
    all.failure_states.insert(all.failure_states.end(), result.failure_states.begin(),
                              result.failure_states.end());
    all.freed_bytes += result.freed_bytes;
    if (moved) (*moved)[i] = result.success && !result.cancelled;
    if (!result.success) {
      all.success = false;
      all.error = result.error;
      all.error_code = result.error_code;
      break;
    }
  }
  return all;
}

Outcome cmd_move_models_apart(const Args& args, CommandContext& context) {
  auto destination = check_destination(args.text("destDir"), context.trusted);
  if (!destination) return std::unexpected(destination.error());
  if (auto log = MoveLog::read(); !log) return std::unexpected(log.error());
  auto models =
      resolve_seen_models(args.text_list("modelIds"), args.boolean("includeLoose"), context);
  if (!models) return std::unexpected(models.error());
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.name);
  const auto folders = subfolder_names(names);

  // Every folder made and every model's move planned before anything moves;
  // a plan that fails takes back the folders this call made.
  std::vector<fs::path> made;
  const auto take_back = [&made] {
    for (const auto& folder : made) ::rmdir(folder.c_str());
  };
  std::vector<fs::path> targets;
  for (std::size_t i = 0; i < models->size(); ++i) {
    auto fresh = make_subfolder(*destination, folders[i]);
    if (!fresh) {
      take_back();
      return std::unexpected(fresh.error());
    }
    targets.push_back(*destination / folders[i]);
    if (*fresh) made.push_back(targets.back());
  }
  for (std::size_t i = 0; i < models->size(); ++i) {
    if (auto plan = plan_moves(targets[i], (*models)[i].all_paths); !plan) {
      take_back();
      return std::unexpected(plan.error());
    }
  }

  MoveResult all = move_records_each(targets, *models, args.boolean("createSymlink"), context.work);
  // The models after a failed one stay where they are, and the folders made
  // for them go again (a folder that received files is not empty and stays).
  if (!all.success) take_back();
  return to_json(all);
}

Outcome cmd_pick_move_destination_folder(const Args&, CommandContext& context) {
  Preferences prefs = load_preferences();
  const auto drives = mounted_drives();
  const auto start = destination_picker_start(prefs.last_move_destination, drives, home_folder());
  auto chosen = context.desktop.pick_destination_folder(kPickDestinationTitle, start, drives);
  if (!chosen) return ojson(nullptr);
  auto canonical = canonical_destination(*chosen);
  if (!canonical) return std::unexpected(canonical.error());
  if (auto added = context.trusted.add(*canonical); !added) return std::unexpected(added.error());
  // Remembering is a convenience: the folder is picked whether or not the
  // preferences can be written.
  prefs.last_move_destination = path_text(*canonical);
  (void)save_preferences(prefs);
  return ojson(path_text(*chosen));
}

Outcome cmd_move_models_to_external(const Args& args, CommandContext& context) {
  return run_move(args, context, args.text_list("modelIds"));
}

Outcome cmd_move_to_external(const Args& args, CommandContext& context) {
  return run_move(args, context, {args.text("modelId")});
}

}  // namespace corvane
