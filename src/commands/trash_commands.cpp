#include <algorithm>
#include <span>

#include "commands/bulk_actions.hpp"
#include "commands/commands.hpp"
#include "commands/last_scan.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "reclaim/trash_log.hpp"
#include "scanners/ollama.hpp"
#include "scanners/scanners.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace {

Outcome as_outcome(Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return ojson(nullptr);
}

// With someone following its progress, a bulk command works in groups (about
// twenty, of at most 100 items): each group loads and saves the restore log
// once, and between groups it reports how far it got and stops when asked
// to. Without, it is one group.
template <class Group>
void in_groups(std::size_t total, const WorkToken* work, Group&& run_group) {
  const std::size_t step =
      work ? std::clamp<std::size_t>((total + 19) / 20, 1, 100) : std::max<std::size_t>(total, 1);
  if (work) work->start(total);
  for (std::size_t begin = 0; begin < total; begin += step) {
    if (begin > 0 && stopped(work)) break;
    const std::size_t end = std::min(total, begin + step);
    run_group(begin, end);
    if (work) work->report(end, total);
  }
}

// A record's request as the trash takes it: a link among its paths goes with
// the data it leads to (the scan counted that data), and an Ollama tag takes
// along the layers that no manifest left behind it uses.
TrashRequest request_for(const ModelEntry& model, std::uint64_t size_bytes,
                         std::vector<std::string> paths) {
  TrashRequest request{model.id, model.name, size_bytes, to_string(model.source), std::move(paths)};
  request.with_link_targets = true;
  if (model.source != ModelSource::Ollama) return request;
  // A tag moved to another drive is shown at its real place; its manifest's
  // place in the store, a link, comes first among its paths.
  const std::string& manifest =
      model.all_paths.empty() ? model.primary_path : model.all_paths.front();
  auto store = ollama_store_of(manifest);
  if (!store) return request;
  // The tag's layers are read now, while its manifest is still in place; the
  // other manifests are read once it has gone, so that of two tags trashed in
  // one action the one going last takes the layers they share.
  auto layers = read_ollama_manifest(manifest);
  if (!layers) return request;
  request.companions = [store = *store, layers = std::move(*layers)] {
    std::vector<std::string> out;
    for (const auto& blob : ollama_unused_blobs(store, layers)) out.push_back(blob.native());
    return out;
  };
  return request;
}

// What trashing the records breaks, for the page to show: one text per
// record that links point into, "{n} links point into {name}; they will break".
// An answer that breaks nothing has no such field, as one that freed nothing
// has no figures.
void append_broken_links(ojson& out, std::span<const ModelEntry> models) {
  ojson texts = ojson::array();
  for (const ModelEntry& m : models) {
    const auto n = broken_link_count(m.used_by);
    if (n == 0) continue;
    texts.push_back(std::to_string(n) + (n == 1 ? " link points into " : " links point into ") +
                    m.name + (n == 1 ? "; it will break" : "; they will break"));
  }
  if (!texts.empty()) out["brokenLinks"] = std::move(texts);
}

}  // namespace

TrashedRecords trash_records(const std::vector<ModelEntry>& models, const WorkToken* work) {
  std::vector<TrashRequest> requests;
  requests.reserve(models.size());
  // The records are as the list showed them now; a group trashed minutes
  // later still takes each path only while it is what it is now.
  for (const auto& m : models) {
    TrashRequest& request = requests.emplace_back(request_for(m, m.reclaimable_bytes, m.all_paths));
    for (const std::string& path : m.all_paths) {
      auto status = stat_path(path, false);
      std::optional<FileIdentity> own, target;
      if (status) {
        own = S_ISREG(status->st_mode) ? FileIdentity(*status) : FileIdentity(*status).file_only();
        if (S_ISLNK(status->st_mode))
          if (auto led = stat_path(path, true)) target = FileIdentity(*led).file_only();
      }
      request.expected.push_back(own);
      request.expected_targets.push_back(target);
    }
  }
  TrashedRecords out;
  out.trashed.assign(models.size(), false);
  in_groups(requests.size(), work, [&](std::size_t begin, std::size_t end) {
    const std::vector<TrashRequest> group(requests.begin() + static_cast<std::ptrdiff_t>(begin),
                                          requests.begin() + static_cast<std::ptrdiff_t>(end));
    std::size_t i = begin;
    for (auto& result : trash_models(group, &out.entry_ids)) {
      out.trashed[i++] = result.success;
      out.all.deleted_paths.insert(out.all.deleted_paths.end(), result.deleted_paths.begin(),
                                   result.deleted_paths.end());
      if (!out.all.error) out.all.error = std::move(result.error);
      add_freed(out.all, result);
    }
  });
  return out;
}

// The page names a model; its paths are those of the record with that id in
// this process's last scan (or a fresh one). Page paths that are not that
// record's are refused before anything is touched.
Outcome cmd_move_to_trash(const Args& args, CommandContext& context) {
  const std::string& id = args.text("modelId");
  LastScan fresh;
  LastScan& scans = context.last_scan ? *context.last_scan : fresh;
  auto known = scans.find(id, context.work);
  if (stopped(context.work)) return std::unexpected(cancelled_error());
  if (!known) return std::unexpected("Model was not found in the latest scan: " + id);
  TrashRequest request = request_for(known->entry, args.u64("sizeBytes"), {});
  request.model_name = args.text("modelName");
  request.source = args.text("source");
  for (const auto& path : args.text_list("allPaths")) {
    // Paths cross to the page as text; the record keeps the exact bytes.
    const auto& paths = known->entry.all_paths;
    auto at =
        std::ranges::find_if(paths, [&](const std::string& p) { return path_text(p) == path; });
    if (path.find('\0') != std::string::npos || at == paths.end())
      return std::unexpected("Refused to trash " + path + ": it is not a path of " +
                             known->entry.name + " in the latest scan");
    const auto index = static_cast<std::size_t>(at - paths.begin());
    request.paths.push_back(*at);
    request.expected.push_back(known->identities[index]);
    request.expected_targets.push_back(known->target_identities[index]);
  }
  const TrashResult result = trash_model(request);
  ojson out = to_json(result);
  append_freed(out, result);
  append_broken_links(out, std::span(&known->entry, 1));
  return out;
}

Outcome cmd_move_models_to_trash(const Args& args, CommandContext& context) {
  // The paths come from a fresh scan, never from the page; each record is
  // still the one the caller's list showed. While it scans, the figures
  // stay at none of the models done, with the scanner as the current item.
  const auto& ids = args.text_list("modelIds");
  const WorkToken* work = context.work;
  WorkToken scanning({[work, n = ids.size()](std::uint64_t, std::uint64_t) { work->start(n); },
                      [work](std::string_view at) { work->note(at); }},
                     work);
  CommandContext scan_context = context;
  if (work) scan_context.work = &scanning;
  auto models = resolve_seen_models(ids, args.boolean("includeLoose"), scan_context);
  if (!models) return std::unexpected(models.error());
  auto [all, entry_ids, trashed] = trash_records(*models, context.work);
  all.success = !all.deleted_paths.empty() && !all.error;
  ojson out = to_json(all);
  out["entryIds"] = entry_ids;
  append_freed(out, all);
  append_broken_links(out, *models);
  return out;
}

Outcome cmd_scan_trash(const Args&, CommandContext&) {
  auto entries = trash_entries_in_trash();
  if (!entries) return std::unexpected(std::move(entries.error()));
  ojson out = ojson::array();
  for (const auto& entry : *entries) out.push_back(to_json(entry));
  return out;
}

// The user's answer to an unreadable restore log: it is kept aside under a
// new name and the next trash starts a new log.
Outcome cmd_set_aside_trash_log(const Args&, CommandContext&) {
  auto aside = set_aside_trash_log();
  if (!aside) return std::unexpected(std::move(aside.error()));
  return ojson{{"keptAs", path_text(*aside)}};
}

Outcome cmd_restore_from_trash(const Args& args, CommandContext&) {
  return as_outcome(restore_trash_entry(args.text("entryId")));
}

Outcome cmd_delete_permanently(const Args& args, CommandContext&) {
  return as_outcome(delete_trash_entry(args.text("entryId")));
}

}  // namespace corvane

namespace corvane {

namespace {

ojson to_json(const BulkOutcome& outcome) {
  ojson failed = ojson::array();
  for (const auto& f : outcome.failed)
    failed.push_back({{"entryId", f.entry_id}, {"error", f.error}});
  return {{"done", outcome.done}, {"failed", std::move(failed)}};
}

// Runs a bulk restore or delete in groups and joins their outcomes.
BulkOutcome grouped(const std::vector<std::string>& ids, const WorkToken* work,
                    BulkOutcome (*run)(const std::vector<std::string>&)) {
  if (!work) return run(ids);
  BulkOutcome all;
  in_groups(ids.size(), work, [&](std::size_t begin, std::size_t end) {
    BulkOutcome part = run({ids.begin() + static_cast<std::ptrdiff_t>(begin),
                            ids.begin() + static_cast<std::ptrdiff_t>(end)});
    all.done.insert(all.done.end(), part.done.begin(), part.done.end());
    all.failed.insert(all.failed.end(), part.failed.begin(), part.failed.end());
  });
  return all;
}

}  // namespace

Outcome cmd_restore_many_from_trash(const Args& args, CommandContext& context) {
  return to_json(grouped(args.text_list("entryIds"), context.work, restore_trash_entries));
}

Outcome cmd_delete_many_permanently(const Args& args, CommandContext& context) {
  return to_json(grouped(args.text_list("entryIds"), context.work, delete_trash_entries));
}

}  // namespace corvane
