#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include "commands/budget.hpp"
#include "commands/bulk_actions.hpp"
#include "commands/commands.hpp"
#include "commands/last_scan.hpp"
#include "core/file_identity.hpp"
#include "core/preferences.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/user_folders.hpp"
#include "reclaim/move_log.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "scanners/scanners.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPinnedText = "Pinned";
constexpr const char* kMovedText = "Already moved; a link Corvane left leads to it";
constexpr const char* kNotSafeText = "Not marked Safe";
constexpr const char* kUnknownUseText = "Last use unknown; counted as oldest";

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// The device of the home folder: the fast disk whose room a budget keeps.
Result<dev_t> home_device() {
  const auto home = home_folder();
  if (!home) return std::unexpected(Error(kNotFound, "Cannot find home folder"));
  auto st = stat_path(*home);
  if (!st) return std::unexpected(st.error().prefixed("Cannot read " + path_text(*home) + ": "));
  return st->st_dev;
}

// The paths Corvane left links at when it moved them: a record holding one
// has gone to another drive already, whatever its size says.
std::set<std::string> linked_away() {
  std::set<std::string> out;
  if (auto entries = MoveLog::read())
    for (const auto& e : *entries)
      for (const auto& p : e.paths)
        if (p.link_left) out.insert(p.from);
  return out;
}

bool moved_already(const ModelEntry& m, const std::set<std::string>& links) {
  return std::ranges::any_of(m.all_paths, [&](const std::string& p) {
    return std::ranges::any_of(
        links, [&](const std::string& l) { return p == l || inside(fs::path(p), fs::path(l)); });
  });
}

bool on_device(const ModelEntry& m, dev_t device) {
  auto st = stat_path(m.primary_path.empty() && !m.all_paths.empty() ? m.all_paths.front()
                                                                     : m.primary_path);
  return st && st->st_dev == device;
}

// Users that stop working once the record is elsewhere; fellow Ollama tags
// (their shared layers go with the last of them) and hard links do not.
bool has_breaking_users(const ModelEntry& m) {
  return std::ranges::any_of(m.used_by,
                             [](const UsedBy& u) { return u.breaks && u.kind != kOllamaTagUser; });
}

// What moving away the records at `picked` (indices into `models`) frees on
// disk. A file several records reach (an Ollama layer two tags share, a
// hard-linked file) is counted by the first record holding it; it frees
// only when every record holding it goes.
std::uint64_t freed_by(const std::vector<const ModelEntry*>& models,
                       const std::vector<std::size_t>& picked) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  std::map<Key, std::vector<std::size_t>> holders;
  std::map<Key, std::uint64_t> names_held;
  for (std::size_t i = 0; i < models.size(); ++i)
    for (const SharedFile& f : models[i]->shared_files) {
      auto& h = holders[{f.device, f.inode}];
      if (std::ranges::find(h, i) == h.end()) h.push_back(i);
      if (f.links > 1) names_held[{f.device, f.inode}] += f.names;
    }
  const std::set<std::size_t> chosen(picked.begin(), picked.end());
  std::uint64_t freed = 0;
  for (std::size_t i : picked) {
    freed += models[i]->disk_bytes;
    for (const SharedFile& f : models[i]->shared_files) {
      const Key key{f.device, f.inode};
      const auto& h = holders[key];
      // Only the first holder counted the file, and not at all when names
      // outside the records keep its data.
      if (h.front() != i || (f.bytes == 0 && f.disk_bytes == 0)) continue;
      if (f.links > 1 && names_held[key] < f.links) continue;
      const bool all_go = std::ranges::all_of(h, [&](std::size_t k) { return chosen.contains(k); });
      if (!all_go) freed -= std::min(f.disk_bytes, freed);
    }
  }
  return freed;
}

std::string last_used_reason(const std::optional<std::int64_t>& last_used, std::int64_t now) {
  if (!last_used) return kUnknownUseText;
  const std::int64_t days = std::max<std::int64_t>(0, (now - *last_used) / 86400);
  if (days == 0) return "Last used today";
  return "Last used " + std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

std::uint64_t available_bytes(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Result<BudgetTarget> read_target(const std::string& target) {
  if (target == "cold") return BudgetTarget::Cold;
  if (target == "trash") return BudgetTarget::Trash;
  return std::unexpected(
      Error{kInvalidInput, "Unknown target " + path_text(target) + "; \"cold\" or \"trash\""});
}

// The records the plan looks at: the caller's list when there is one, else
// a fresh scan, kept as the list the plan's ids name.
Result<std::shared_ptr<const std::vector<KnownModel>>> plan_records(bool include_loose,
                                                                    CommandContext& context) {
  if (context.last_scan)
    if (auto kept = context.last_scan->records()) return kept;
  const std::int64_t began = real_time_ns();
  ScanResult scan = run_scan(include_loose, context.work);
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  auto records = std::make_shared<const std::vector<KnownModel>>(known_models(scan, began));
  if (context.last_scan) context.last_scan->store(*records);
  return records;
}

}  // namespace

Result<fs::path> check_cold_folder(const std::string& dir) {
  if (dir.empty()) return std::unexpected(Error{kInvalidInput, "Name the cold folder to move to"});
  auto canonical = canonical_destination(dir);
  if (!canonical) return canonical;
  if (::access(canonical->c_str(), W_OK | X_OK) != 0)
    return std::unexpected(
        Error{kRefused, path_text(dir) + " is not writable: " + os_error_text(errno)});
  // A folder Corvane scans would bring the models back into the list it
  // moved them off.
  // The home folder is among the places only as where some tools' installs
  // are looked for; a drive mounted below it is no store.
  const auto home = home_folder();
  const auto real_home = home ? canonical_path(*home) : Result<fs::path>(fs::path());
  for (const auto& place : places_looked(false)) {
    auto real = canonical_path(place);
    if (real && real_home && *real == *real_home) continue;
    if (real && (*canonical == *real || inside(*canonical, *real)))
      return std::unexpected(Error{kRefused, path_text(dir) + " is inside " + path_text(place) +
                                                 ", where Corvane looks for models"});
  }
  auto device = home_device();
  if (!device) return std::unexpected(device.error());
  auto st = stat_path(*canonical);
  if (!st) return std::unexpected(st.error().prefixed("Cannot read " + path_text(dir) + ": "));
  if (st->st_dev == *device)
    return std::unexpected(
        Error{kRefused, path_text(dir) + " is on the same disk; moving there frees nothing"});
  return canonical;
}

Result<BudgetPlan> plan_budget(const BudgetRequest& request, CommandContext& context) {
  if ((request.budget_bytes == 0) == (request.free_bytes == 0))
    return std::unexpected(
        Error{kInvalidInput, "Give either a budget or a number of bytes to free, above 0"});
  std::optional<fs::path> cold;
  std::uint64_t room = 0;
  if (request.target == BudgetTarget::Cold) {
    auto checked = check_cold_folder(request.cold_dir);
    if (!checked) return std::unexpected(checked.error());
    cold = *checked;
    room = available_bytes(*cold);
  }
  auto device = home_device();
  if (!device) return std::unexpected(device.error());
  auto records = plan_records(request.include_loose, context);
  if (!records) return std::unexpected(records.error());

  const auto pins = load_preferences().pinned_models;
  const auto links = linked_away();
  const std::int64_t now = std::time(nullptr);
  std::optional<std::int64_t> cutoff;
  if (request.older_than_days > 0)
    cutoff = now - static_cast<std::int64_t>(request.older_than_days) * 86400;

  BudgetPlan plan;
  std::vector<const ModelEntry*> fast;  // the records on the fast disk
  std::vector<std::size_t> candidates;  // indices into fast
  for (const auto& known : **records) {
    const ModelEntry& m = known.entry;
    if (!request.include_loose && m.source == ModelSource::Loose) continue;
    if (!on_device(m, *device)) continue;
    fast.push_back(&m);
    plan.fast_bytes += m.disk_bytes;
    std::optional<std::string> reason;
    if (std::ranges::find(pins, m.id) != pins.end())
      reason = kPinnedText;
    else if (has_breaking_users(m))
      reason = used_by_text(m.used_by);
    else if (m.delete_risk != DeleteRisk::Safe)
      reason = kNotSafeText;
    else if (moved_already(m, links))
      reason = kMovedText;
    if (reason) {
      plan.skipped.push_back({m.id, *reason});
      continue;
    }
    if (cutoff && m.last_used && *m.last_used > *cutoff) continue;
    // A record whose data is all another's (a link to a model file) frees
    // nothing by going.
    if (m.disk_bytes == 0 && m.shared_files.empty()) continue;
    candidates.push_back(fast.size() - 1);
  }
  // Least recently used first, an unknown last use as the oldest; then the
  // largest, which frees most for one model gone.
  std::ranges::stable_sort(candidates, [&](std::size_t a, std::size_t b) {
    const auto ua = fast[a]->last_used.value_or(INT64_MIN);
    const auto ub = fast[b]->last_used.value_or(INT64_MIN);
    if (ua != ub) return ua < ub;
    return fast[a]->disk_bytes > fast[b]->disk_bytes;
  });

  const std::uint64_t need =
      request.free_bytes > 0
          ? request.free_bytes
          : (plan.fast_bytes > request.budget_bytes ? plan.fast_bytes - request.budget_bytes : 0);
  std::vector<std::size_t> picked;
  std::uint64_t to_cold = 0;
  for (std::size_t i : candidates) {
    if (plan.frees_bytes >= need) break;
    const ModelEntry& m = *fast[i];
    if (cold) {
      const std::uint64_t after = to_cold + m.disk_bytes;
      if (after + after / 20 > room) {
        plan.skipped.push_back(
            {m.id, "Does not fit on " + path_text(request.cold_dir) + " with 5 % to spare"});
        continue;
      }
      to_cold = after;
    }
    picked.push_back(i);
    plan.frees_bytes = freed_by(fast, picked);
    plan.items.push_back(
        {m.id, m.name, m.disk_bytes, m.last_used, last_used_reason(m.last_used, now)});
  }
  plan.after_bytes = plan.fast_bytes - std::min(plan.frees_bytes, plan.fast_bytes);
  return plan;
}

ojson to_json(const BudgetPlan& plan) {
  ojson items = ojson::array();
  for (const auto& item : plan.items) {
    ojson row;
    row["modelId"] = item.model_id;
    row["name"] = item.name;
    row["diskBytes"] = item.disk_bytes;
    if (item.last_used)
      row["lastUsed"] = *item.last_used;
    else
      row["lastUsed"] = nullptr;
    row["reason"] = item.reason;
    items.push_back(std::move(row));
  }
  ojson skipped = ojson::array();
  for (const auto& s : plan.skipped)
    skipped.push_back({{"modelId", s.model_id}, {"reason", s.reason}});
  ojson out;
  out["items"] = std::move(items);
  out["freesBytes"] = plan.frees_bytes;
  out["afterBytes"] = plan.after_bytes;
  out["skipped"] = std::move(skipped);
  return out;
}

Outcome cmd_plan_budget(const Args& args, CommandContext& context) {
  auto target = read_target(args.text("target"));
  if (!target) return std::unexpected(target.error());
  auto plan = plan_budget({.budget_bytes = args.u64("budgetBytes"),
                           .free_bytes = args.u64("freeBytes"),
                           .target = *target,
                           .cold_dir = args.text("coldDir"),
                           .include_loose = args.boolean("includeLoose"),
                           .older_than_days = args.u64("olderThanDays")},
                          context);
  if (!plan) return std::unexpected(plan.error());
  return to_json(*plan);
}

Outcome cmd_apply_budget_plan(const Args& args, CommandContext& context) {
  auto target = read_target(args.text("target"));
  if (!target) return std::unexpected(target.error());
  std::optional<fs::path> destination;
  if (*target == BudgetTarget::Cold) {
    // Nothing a budget picks is lost: what goes to the cold drive leaves a
    // link, and the move log can bring it back.
    if (!args.boolean("createSymlink"))
      return std::unexpected(
          Error{kInvalidInput, "A budget's moves leave links behind; createSymlink must be true"});
    auto checked = check_cold_folder(args.text("coldDir"));
    if (!checked) return std::unexpected(checked.error());
    auto trusted = check_destination(*checked, context.trusted);
    if (!trusted) return std::unexpected(trusted.error());
    destination = *trusted;
    if (auto log = MoveLog::read(); !log) return std::unexpected(log.error());
  }
  const auto pins = load_preferences().pinned_models;
  ojson skipped = ojson::array();
  std::vector<ModelEntry> models;
  std::vector<std::string> plan_ids;  // the plan's id of each record
  for (const auto& id : args.text_list("planItems")) {
    if (stopped(context.work)) {
      skipped.push_back({{"modelId", id}, {"reason", kCancelledText}});
      continue;
    }
    if (std::ranges::find(pins, id) != pins.end()) {
      skipped.push_back({{"modelId", id}, {"reason", kPinnedText}});
      continue;
    }
    // Each record as the plan's list showed it, checked by the identity of
    // its files: one that changed since is left where it is.
    auto found = resolve_seen_models({id}, id.starts_with("loose-"), context);
    if (!found) {
      skipped.push_back({{"modelId", id}, {"reason", found.error().message}});
      continue;
    }
    ModelEntry& m = found->front();
    if (has_breaking_users(m))
      skipped.push_back({{"modelId", id}, {"reason", used_by_text(m.used_by)}});
    else if (m.delete_risk != DeleteRisk::Safe)
      skipped.push_back({{"modelId", id}, {"reason", kNotSafeText}});
    else {
      models.push_back(std::move(m));
      plan_ids.push_back(id);
    }
  }

  std::vector<bool> done_flags;
  std::uint64_t freed = 0;
  std::string failure;
  if (destination) {
    const std::vector<fs::path> targets(models.size(), *destination);
    MoveResult moved = move_records_each(targets, models, true, context.work, &done_flags);
    freed = moved.freed_bytes;
    failure = moved.cancelled ? kCancelledText : moved.error.value_or("Not moved");
  } else {
    TrashedRecords trashed = trash_records(models, context.work);
    done_flags = std::move(trashed.trashed);
    freed = trashed.all.freed_bytes;
    failure = stopped(context.work) ? kCancelledText
                                    : trashed.all.error.value_or("Not moved to the trash");
  }
  ojson done = ojson::array();
  for (std::size_t i = 0; i < models.size(); ++i) {
    // The answer names the records by the plan's ids.
    if (done_flags[i])
      done.push_back(plan_ids[i]);
    else
      skipped.push_back({{"modelId", plan_ids[i]}, {"reason", failure}});
  }
  ojson out;
  out["done"] = std::move(done);
  out["skipped"] = std::move(skipped);
  out["freedBytes"] = freed;
  return out;
}

}  // namespace corvane
