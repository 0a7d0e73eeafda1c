#include <algorithm>
#include <optional>
#include <set>

#include "commands/commands.hpp"
#include "core/text.hpp"
#include "core/user_folders.hpp"
#include "core/writers.hpp"
#include "reclaim/open_files.hpp"
#include "reclaim/trash_log.hpp"
#include "scanners/store_waste.hpp"

namespace corvane {

namespace {

constexpr const char* kNotFoundText = "Not found in a fresh scan";
constexpr const char* kNotMovedText = "Not moved to the trash";
constexpr const char* kStillWritingText = "A download is still writing ";

// What the restore log calls one store's pruned waste, e.g.
// "org/model: old revisions, unfinished downloads".
std::string entry_name(const WasteStore& store, const StoreWaste& found,
                       const std::vector<std::string>& item_ids) {
  std::set<WasteKind> kinds;
  for (const auto& id : item_ids)
    if (auto it = std::ranges::find(found.items, id, &WasteItem::id); it != found.items.end())
      kinds.insert(it->kind);
  std::string parts;
  for (WasteKind kind : kinds) {
    const char* text = kind == WasteKind::DetachedRevision     ? "old revisions"
                       : kind == WasteKind::IncompleteDownload ? "unfinished downloads"
                       : kind == WasteKind::PartialPull        ? "partial pulls"
                                                               : "unused blobs";
    parts += (parts.empty() ? "" : ", ") + std::string(text);
  }
  return store.name + ": " + parts;
}

}  // namespace

// includeLoose is taken so that the page asks as it asks for a scan; the
// stores looked at do not depend on it.
Outcome cmd_find_store_waste(const Args& args, CommandContext&) {
  (void)args.boolean("includeLoose");
  const StoreWaste found = find_store_waste(Folders::from_environment());
  ojson items = ojson::array();
  for (const auto& item : found.items) items.push_back(to_json(item));
  return ojson{{"items", std::move(items)}};
}

// The paths come from a fresh find, never from the page: an id names what
// the find calls by it now, and each path is moved only while it is still
// the file or folder the find saw.
Outcome cmd_prune_store_waste(const Args& args, CommandContext&) {
  (void)args.boolean("includeLoose");
  const StoreWaste found = find_store_waste(Folders::from_environment());
  // An unfinished download that a running process is still writing is left
  // alone: taking its file would break the download, not tidy up after it.
  std::set<FileIdentity> downloading;
  for (const auto& item : found.items)
    if (item.kind == WasteKind::IncompleteDownload || item.kind == WasteKind::PartialPull)
      for (const auto& path : item.paths) downloading.insert({path.device, path.inode});
  downloading = files_open_for_writing(downloading);
  ojson skipped = ojson::array();
  std::vector<std::string> ids;
  for (const auto& id : args.text_list("itemIds")) {
    std::optional<std::string> reason;
    if (auto item = std::ranges::find(found.items, id, &WasteItem::id); item != found.items.end())
      for (const auto& p : item->paths) {
        // A read lease sees a writer of any user, where /proc shows only our
        // own processes: a download another user runs in a shared cache.
        // A file the kernel will not tell about is left alone unless ours.
        if (auto clear = check_not_being_written(p.path);
            !clear && (clear.error().code == kBusy || clear.error().code == kRefused)) {
          reason = clear.error().message;
          break;
        }
        if (downloading.contains({p.device, p.inode})) {
          reason = kStillWritingText + path_text(p.path);
          break;
        }
      }
    if (reason)
      skipped.push_back({{"id", id}, {"reason", *reason}});
    else
      ids.push_back(id);
  }
  std::vector<std::string> unknown;
  const std::vector<PrunePlan> plans = plan_prune(found, ids, &unknown);

  std::vector<TrashRequest> requests;
  for (const auto& plan : plans) {
    const WasteStore& store = found.stores[plan.store];
    TrashRequest request{store.model_id.empty() ? "ollama-store-waste" : store.model_id,
                         entry_name(store, found, plan.item_ids),
                         plan.disk_bytes,
                         to_string(store.source),
                         {}};
    for (const auto& path : plan.paths) {
      request.paths.push_back(path.path);
      request.expected.push_back(FileIdentity{path.device, path.inode});
    }
    requests.push_back(std::move(request));
  }
  std::vector<std::string> entry_ids;
  const std::vector<TrashResult> results =
      requests.empty() ? std::vector<TrashResult>{} : trash_models(requests, &entry_ids);

  ojson pruned = ojson::array();
  std::uint64_t freed = 0;
  // A file known under several names counts once, whichever of them went.
  std::set<FileIdentity> counted;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TrashResult& result = results[i];
    const std::set<std::string> moved(result.deleted_paths.begin(), result.deleted_paths.end());
    for (const auto& path : plans[i].paths)
      if (moved.contains(path.path) && counted.insert({path.device, path.inode}).second)
        freed += path.disk_bytes;
    for (const auto& id : plans[i].item_ids) {
      const WasteItem& item = *std::ranges::find(found.items, id, &WasteItem::id);
      const bool all = std::ranges::all_of(
          item.paths, [&](const WastePath& p) { return moved.contains(p.path); });
      if (all)
        pruned.push_back(id);
      else
        skipped.push_back({{"id", id}, {"reason", result.error.value_or(kNotMovedText)}});
    }
  }
  for (const auto& id : unknown) skipped.push_back({{"id", id}, {"reason", kNotFoundText}});
  return ojson{{"pruned", std::move(pruned)},
               {"skipped", std::move(skipped)},
               {"freedBytes", freed},
               {"entryIds", entry_ids}};
}

}  // namespace corvane
