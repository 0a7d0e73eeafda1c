#include "reclaim/trash_log.hpp"

// Restoring logged entries from the trash, and deleting them for good.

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

using Step = Result<void> (*)(const TrashEntry&, std::size_t, const std::optional<TrashItem>&);

// Runs `step` on each of the entry's paths in order, with its item when that
// is still there. An entry none of whose items is left is not found, and
// nothing is touched. True when the entry is settled and leaves the log.
Result<void> settle_one(const TrashEntry& entry, Step step) {
  std::vector<std::optional<TrashItem>> items;
  for (std::size_t i = 0; i < pair_count(entry); ++i) items.push_back(find_trash_item(entry, i));
  if (std::ranges::none_of(items, [](const auto& item) { return item.has_value(); }))
    return std::unexpected(Error{kNotFound, "Trash entry not found"});
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto done = step(entry, i, items[i]); !done) return done;
  return {};
}

// The place of the link that follows path number `index` in the entry and
// leads to it (a link trashed with its data), if there is one.
std::optional<std::string> link_after(const TrashEntry& entry, std::size_t index) {
  if (index + 1 >= pair_count(entry)) return std::nullopt;
  auto link = find_trash_item(entry, index + 1);
  if (!link) return std::nullopt;
  std::error_code ec;
  fs::path to = fs::read_symlink(stored_file_of(*link), ec);
  if (ec) return std::nullopt;
  if (to.is_relative()) to = link->original_parent / to;
  if (path_key(to.lexically_normal()) != path_key(entry.original_paths[index])) return std::nullopt;
  return entry.original_paths[index + 1];
}

// Whether path number `index` is back in its place already: an earlier
// restore of the entry that stopped half way put it there. A rename keeps
// the identity, so the recorded one tells it from anything else there.
bool already_back(const TrashEntry& entry, std::size_t index) {
  if (index >= entry.trashed_items.size() || entry.trashed_items[index].unknown()) return false;
  auto status = stat_path(entry.original_paths[index], false);
  return status && identity_from(*status) == entry.trashed_items[index];
}

Result<void> restore_step(const TrashEntry& entry, std::size_t index,
                          const std::optional<TrashItem>& item) {
  const std::string& original = entry.original_paths[index];
  if (!item && already_back(entry, index)) return {};
  if (path_exists(original))
    return std::unexpected(
        Error{EEXIST, "Something already exists at " + original + ". Move it away and try again."});
  if (!item) return {};
  // Data goes back only when its link can follow: with the link's place
  // taken, it would be back where nothing leads to it.
  if (auto link = link_after(entry, index); link && stat_path(*link, false))
    return std::unexpected(
        Error{EEXIST, "Something already exists at " + *link + ". Move it away and try again."});
  if (item->original_parent.is_absolute()) {
    if (auto link = replaced_by_link(item->original_parent))
      return std::unexpected(Error{kRefused, "Cannot restore " + original + ": " +
                                                 path_text(link->native()) +
                                                 " is now a link, so the item would land "
                                                 "somewhere else"});
  }
  if (auto done = trash::restore_item(*item); !done)
    return std::unexpected(done.error().prefixed("Cannot restore " + original + ": "));
  return {};
}

Result<void> delete_step(const TrashEntry&, std::size_t, const std::optional<TrashItem>& item) {
  if (!item) return {};
  return trash::purge_item(*item);
}

// Settles each entry in one load-change-save of the log. Entries that are
// done, and entries whose items are all gone, leave the log.
BulkOutcome settle_entries(const std::vector<std::string>& ids, Step step) {
  BulkOutcome outcome;
  auto log = TrashLog::open();
  if (!log) {
    for (const auto& id : ids)
      outcome.failed.push_back({id, log.error().message, log.error().code});
    return outcome;
  }
  std::set<std::string> leaving;
  for (const auto& id : ids) {
    const TrashEntry* entry = log->find(id);
    if (!entry || leaving.contains(id)) {
      outcome.failed.push_back({id, "Trash entry not found", kNotFound});
      continue;
    }
    auto done = settle_one(*entry, step);
    if (done) {
      outcome.done.push_back(id);
      leaving.insert(id);
    } else {
      if (done.error().message == "Trash entry not found") leaving.insert(id);
      outcome.failed.push_back({id, done.error().message, done.error().code});
    }
  }
  if (leaving.empty()) return outcome;
  std::erase_if(log->entries(), [&](const TrashEntry& e) { return leaving.contains(e.id); });
  if (auto saved = log->save(); !saved) {
    // The items were dealt with; only the log still names them.
    for (auto& id : outcome.done)
      outcome.failed.push_back({id, saved.error().message, saved.error().code});
    outcome.done.clear();
  }
  return outcome;
}

Result<void> single(BulkOutcome outcome) {
  if (!outcome.failed.empty()) {
    BulkFailure& first = outcome.failed.front();
    return std::unexpected(Error{first.code, std::move(first.error)});
  }
  return {};
}

}  // namespace

BulkOutcome restore_trash_entries(const std::vector<std::string>& ids) {
  return settle_entries(ids, restore_step);
}

BulkOutcome delete_trash_entries(const std::vector<std::string>& ids) {
  return settle_entries(ids, delete_step);
}

Result<void> restore_trash_entry(const std::string& id) {
  return single(restore_trash_entries({id}));
}

Result<void> delete_trash_entry(const std::string& id) {
  return single(delete_trash_entries({id}));
}

}  // namespace corvane
