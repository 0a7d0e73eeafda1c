#include "reclaim/trash_log.hpp"

// Which logged entries are still in the trash, and where their items are.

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

bool deleted_at(std::int64_t time_deleted, std::int64_t when) {
  const std::int64_t gap = time_deleted - when;
  return gap >= -kDeletionDateSlack && gap <= kDeletionDateSlack;
}

// Whether an item's info file is the one the entry recorded for path number
// `index`. The log keeps its paths as text, so an info file whose name is not
// UTF-8 comes back from it with U+FFFD in place of those bytes: such a one
// matches by its text, and only when the entry kept the item's identity,
// which then decides.
bool is_recorded_id(const std::string& id, const TrashEntry& entry, std::size_t index) {
  const std::string& recorded = entry.trashed_paths[index];
  if (id == recorded) return true;
  return index < entry.trashed_items.size() && path_text(id) == recorded;
}

// Whether an item that went to the trash from `place` (its original
// location) at `time_deleted` can be path number `index` of `entry`.
bool is_recorded_place(const TrashEntry& entry, std::size_t index, const std::string& place,
                       std::int64_t time_deleted, Normalizer& normalizer) {
  if (!deleted_at(time_deleted, entry.trashed_at)) return false;
  // The log keeps paths as text, so the places are compared as text; the
  // same bytes are the same place without resolving anything.
  return place == entry.original_paths[index] ||
         path_text(normalizer.key(place)) == path_text(normalizer.key(entry.original_paths[index]));
}

// Whether `item` is exactly what path number `index` of `entry` went to.
bool is_recorded_item(const TrashEntry& entry, std::size_t index, const TrashItem& item,
                      Normalizer& normalizer) {
  if (!is_recorded_place(entry, index, item.original_location().native(), item.time_deleted,
                         normalizer))
    return false;
  if (index < entry.trashed_items.size())
    return identity_of(stored_file_of(item)) == entry.trashed_items[index];
  return true;
}

// The exact item among those listed, or nothing.
std::optional<TrashItem> pick_item(const TrashEntry& entry, std::size_t index,
                                   const std::vector<TrashItem>& items, Normalizer& normalizer) {
  const std::string& trashed = entry.trashed_paths[index];
  std::optional<TrashItem> newest;
  for (const auto& item : items) {
    if (!trashed.empty() && !is_recorded_id(item.id, entry, index)) continue;
    if (!is_recorded_item(entry, index, item, normalizer)) continue;
    if (!trashed.empty()) return item;
    if (!newest || item.time_deleted >= newest->time_deleted) newest = item;
  }
  return newest;
}

// Where the entries' items may be: the trash folders of the volumes holding
// these paths are the only ones worth a look. A recorded item names its
// trash folder; an entry that never knew its item went to the trash of its
// original place.
// Each place once: a trash of a hundred thousand entries has its items in
// a handful of trash folders, and each place is matched against every mount.
std::vector<fs::path> paths_of(const std::vector<TrashEntry>& entries) {
  std::vector<fs::path> out;
  std::unordered_set<std::string> seen;
  auto add = [&](fs::path place) {
    if (seen.insert(place.native()).second) out.push_back(std::move(place));
  };
  for (const auto& entry : entries)
    for (std::size_t i = 0; i < entry.original_paths.size(); ++i) {
      if (i < entry.trashed_paths.size() && !entry.trashed_paths[i].empty()) {
        // The info file's trash folder is on the info file's volume.
        const fs::path info(entry.trashed_paths[i]);
        add(info.has_parent_path() && info.parent_path().has_parent_path()
                ? info.parent_path().parent_path()
                : info);
      } else {
        add(normalize_path(entry.original_paths[i]));
      }
    }
  return out;
}

}  // namespace

std::optional<TrashItem> find_trash_item(const TrashEntry& entry, std::size_t index) {
  if (index >= pair_count(entry)) return std::nullopt;
  Normalizer normalizer;
  const std::string& trashed = entry.trashed_paths[index];
  // The recorded item is read alone; only entries that never knew their item
  // look through every trash folder.
  if (!trashed.empty()) {
    auto item = trash::read_item(trashed);
    if (item && is_recorded_item(entry, index, *item, normalizer)) return item;
    // A recorded name that was not UTF-8 (U+FFFD in its text) is looked for
    // among all items by its text.
    if (item || trashed.find("\xef\xbf\xbd") == std::string::npos) return std::nullopt;
  }
  return pick_item(entry, index, trash::list_items_holding(paths_of({entry})), normalizer);
}

namespace {

// The listed items by their id, and by the id's text where that differs (a
// name that is not UTF-8), so that finding each entry's recorded item among
// thousands does not look through all of them for every entry.
class ItemIndex {
 public:
  explicit ItemIndex(const std::vector<TrashItem>& items) : items_(items) { add_new(); }

  // Indexes the items added to the listing since the last call.
  void add_new() {
    for (std::size_t i = indexed_; i < items_.size(); ++i) {
      by_id_.emplace(items_[i].id, i);
      std::string text = path_text(items_[i].id);
      if (text != items_[i].id) by_id_.emplace(std::move(text), i);
    }
    indexed_ = items_.size();
  }

  // The item recorded for path `index` of `entry`, as `pick_item` finds it.
  std::optional<TrashItem> pick(const TrashEntry& entry, std::size_t index,
                                Normalizer& normalizer) const {
    const std::string& trashed = entry.trashed_paths[index];
    if (trashed.empty()) return pick_item(entry, index, items_, normalizer);
    std::vector<std::size_t> found;
    auto [first, last] = by_id_.equal_range(trashed);
    for (auto it = first; it != last; ++it) found.push_back(it->second);
    // The first in the listing wins, as when looking through all of them.
    std::ranges::sort(found);
    for (std::size_t i : found) {
      const TrashItem& item = items_[i];
      if (is_recorded_id(item.id, entry, index) && is_recorded_item(entry, index, item, normalizer))
        return item;
    }
    return std::nullopt;
  }

 private:
  const std::vector<TrashItem>& items_;
  std::size_t indexed_ = 0;
  std::unordered_multimap<std::string, std::size_t> by_id_;
};

}  // namespace

namespace {

// Finds the items of the entries of one listing. Recorded items are read
// straight from their info files, in the trash folders that hold them
// (opened once each); only entries that never knew their item (or whose
// recorded name was not UTF-8) need whole trash folders listed, each once.
class ItemFinder {
 public:
  // Whether path `i` names its item exactly (found by recorded_place).
  static bool is_recorded(const TrashEntry& entry, std::size_t i) {
    const std::string& trashed = entry.trashed_paths[i];
    return !trashed.empty() && trashed.find("\xef\xbf\xbd") == std::string::npos;
  }

  // Opens the trash folder that path `i`'s recorded item is in, when it is
  // one of this user's. Before recorded_place, one thread at a time.
  void prepare(const TrashEntry& entry, std::size_t i) {
    auto info = info_folder(entry.trashed_paths[i]);
    if (!info) return;
    OpenFolder* folder = folder_of(*info);
    // A folder that many entries look into has its stored files listed once
    // instead of each looked at on its own.
    if (folder && i < entry.trashed_items.size() && ++folder->lookups == kListAfter)
      folder->list_stored();
  }

  // The original place of path `i`'s recorded item, as the item records it,
  // when that item is still in the trash. Safe on several threads at once,
  // each with its own normalizer, once the entry is prepared.
  std::optional<std::string> recorded_place(const TrashEntry& entry, std::size_t i,
                                            Normalizer& normalizer) const {
    const std::string& trashed = entry.trashed_paths[i];
    auto info = info_folder(trashed);
    if (!info) return std::nullopt;
    auto at = folders_.find(std::string(*info));
    if (at == folders_.end() || !at->second) return std::nullopt;
    const OpenFolder& folder = *at->second;
    const std::string info_name = trashed.substr(info->size() + 1);
    if (!trash::is_info_name(info_name)) return std::nullopt;
    // The stored file first: it must be the one the entry kept.
    if (i < entry.trashed_items.size()) {
      const std::string stored = stored_name(info_name);
      if (!folder.listed_as(stored, entry.trashed_items[i])) {
        struct stat st;
        if (!folder.files_dir ||
            ::fstatat(folder.files_dir.get(), stored.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            identity_from(st) != entry.trashed_items[i])
          return std::nullopt;
      }
    }
    // The stored file is the very one the entry put there, and its info
    // file is in place: when the log's text of the original place is its
    // exact bytes (nothing in it was replaced for not being UTF-8), that is
    // all a listing needs, without opening the info file. Restore and delete
    // still read it before they act.
    if (i < entry.trashed_items.size() &&
        folder.listed_as(stored_name(info_name), entry.trashed_items[i]) &&
        folder.has_info(info_name) &&
        entry.original_paths[i].find("\xef\xbf\xbd") == std::string::npos)
      return entry.original_paths[i];
    // Then its info file, which only needs to be the one in the folder by
    // that name: the folder was found by this id.
    auto place = trash::read_place_at(folder.folder, folder.info_dir.get(), info_name);
    if (!place || !is_recorded_place(entry, i, place->original, place->time_deleted, normalizer))
      return std::nullopt;
    return std::move(place->original);
  }

  // The same for a path that is not is_recorded: its item is picked among
  // every item of the trash folders of its place. One thread at a time.
  std::optional<std::string> listed_place(const TrashEntry& entry, std::size_t i) {
    list_folders_for(entry);
    auto item = index_.pick(entry, i, normalizer_);
    if (!item) return std::nullopt;
    return item->original_location().native();
  }

 private:
  static constexpr std::size_t kListAfter = 512;

  static std::string stored_name(const std::string& info_name) {
    return info_name.substr(0, info_name.size() - trash::kInfoSuffix.size());
  }

  struct OpenFolder {
    trash::TrashFolder folder;
    UniqueFd info_dir;
    UniqueFd files_dir;
    std::size_t lookups = 0;
    // The stored files by a hash of their names, with the inode their folder
    // entry gives (0 where two names share a hash), once listed.
    std::optional<std::unordered_map<std::uint64_t, std::uint64_t>> stored;
    std::uint64_t device = 0;
    // The info files' names by their hash, listed with the stored files.
    std::optional<std::unordered_set<std::uint64_t>> infos = std::nullopt;

    void list_stored() {
      struct stat st;
      if (!files_dir || ::fstat(files_dir.get(), &st) != 0) return;
      const int fd = ::openat(files_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      DirPtr dir(::fdopendir(fd));
      if (!dir) {
        ::close(fd);
        return;
      }
      std::unordered_map<std::uint64_t, std::uint64_t> inodes;
      while (const dirent* e = ::readdir(dir.get())) {
        auto [it, added] = inodes.try_emplace(hash_of(e->d_name), e->d_ino);
        if (!added) it->second = 0;
      }
      device = static_cast<std::uint64_t>(st.st_dev);
      stored = std::move(inodes);
      infos = list_names(info_dir.get());
    }

    static std::optional<std::unordered_set<std::uint64_t>> list_names(int folder) {
      if (folder < 0) return std::nullopt;
      const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      DirPtr dir(::fdopendir(fd));
      if (!dir) {
        ::close(fd);
        return std::nullopt;
      }
      std::unordered_set<std::uint64_t> names;
      while (const dirent* e = ::readdir(dir.get())) names.insert(hash_of(e->d_name));
      return names;
    }

    // Whether the info folder's listing holds this name.
    bool has_info(const std::string& name) const { return infos && infos->contains(hash_of(name)); }

    // Whether the listing says the stored file `name` is the one with this
    // identity. A folder entry's inode is the file's own on the usual file
    // systems; where it is not (or on a mount inside), the file is asked.
    bool listed_as(const std::string& name, const FileIdentity& identity) const {
      if (!stored || identity.device != device) return false;
      auto it = stored->find(hash_of(name));
      return it != stored->end() && it->second != 0 && it->second == identity.inode;
    }

    static std::uint64_t hash_of(std::string_view name) {
      return std::hash<std::string_view>{}(name);
    }
  };

  static std::optional<std::string_view> info_folder(std::string_view trashed) {
    const std::size_t slash = trashed.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return trashed.substr(0, slash);
  }

  const std::vector<Mount>& table() {
    if (!table_) table_ = mounts();
    return *table_;
  }

  // Opens the trash folder whose info folder is `info`, when it is one of
  // this user's trash folders on the volume that holds it.
  OpenFolder* folder_of(std::string_view info) {
    if (auto it = folders_.find(std::string(info)); it != folders_.end())
      return it->second ? &*it->second : nullptr;
    const fs::path folder_path = fs::path(info).parent_path();
    for (auto& folder : trash::trash_folders_holding({folder_path}, table())) {
      std::string key = (folder.path / "info").native();
      if (folders_.contains(key)) continue;
      UniqueFd info_dir(::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!info_dir) {
        folders_.emplace(std::move(key), std::nullopt);
        continue;
      }
      UniqueFd files_dir(
          ::open((folder.path / "files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folders_.emplace(std::move(key), OpenFolder{std::move(folder), std::move(info_dir),
                                                  std::move(files_dir), 0, std::nullopt, 0});
    }
    auto [it, added] = folders_.try_emplace(std::string(info));
    return it->second ? &*it->second : nullptr;
  }

  void list_folders_for(const TrashEntry& entry) {
    for (const auto& place : paths_of({entry})) {
      if (!looked_.insert(place.native()).second) continue;
      for (const auto& folder : trash::trash_folders_holding({place}, table())) {
        if (!listed_.insert(folder.path.native()).second) continue;
        auto items = trash::list_items_in(folder);
        std::ranges::move(items, std::back_inserter(items_));
      }
    }
    index_.add_new();
  }

  Normalizer normalizer_;
  std::optional<std::vector<Mount>> table_;
  std::unordered_map<std::string, std::optional<OpenFolder>> folders_;
  std::unordered_set<std::string> looked_;
  std::unordered_set<std::string> listed_;
  std::vector<TrashItem> items_;
  ItemIndex index_{items_};
};

// Runs `work(k, normalizer)` for every k in [0, count) on a few threads of
// its own, while the caller goes on (on one processor, at once). Looking up
// a trash of many items is mostly waiting on the kernel for small files,
// which the other processors do while this one reads the log on.
class Lookups {
 public:
  using Work = std::function<void(std::size_t, Normalizer&)>;

  Lookups(std::size_t count, Work work) : count_(count), work_(std::move(work)) {
    const unsigned cpus = std::thread::hardware_concurrency();
    const std::size_t helpers = std::min<std::size_t>(cpus > 1 ? cpus - 1 : 0, 3);
    for (std::size_t t = 0; t < helpers && count_ > 0; ++t) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none
      }
    }
    if (threads_.empty()) run();
  }
  ~Lookups() {
    for (auto& t : threads_) t.join();
  }
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // Takes part in what is left, then waits for the helpers to finish.
  void wait() {
    run();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    trash::DeletionDateCache dates;
    Normalizer normalizer;
    for (std::size_t k; (k = next_.fetch_add(1)) < count_;) work_(k, normalizer);
  }

  std::size_t count_;
  Work work_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

Result<void> each_entry_in_trash(const EntryVisitor& each) {
  // Held while listing, as for every load-change-save of the log. Someone
  // changing it now leaves it listed as it is, without the entries of a
  // trash still under way, and unchanged.
  auto lock = kTrashLogFile.lock();
  if (!lock && lock.error().code != kBusy) return std::unexpected(lock.error());
  const bool locked = lock.has_value();
  trash::DeletionDateCache dates;
  ItemFinder finder;
  // Positions in the log of the entries none of whose items is left, and
  // whether an entry of a trash cut short was settled.
  std::vector<std::size_t> gone;
  bool settled = false;
  std::size_t position = 0;

  // Entries are looked up a batch at a time: the recorded items of one
  // batch on other threads while this one reads the next, then the rest of
  // its paths here, and each entry is handed on in the log's order.
  struct Looked {
    TrashEntry entry;
    std::size_t position = 0;
    std::vector<std::optional<std::string>> places;
  };
  constexpr std::size_t kBatch = 4096;
  std::vector<Looked> batch, in_flight, done;
  std::optional<Lookups> lookups;
  std::vector<std::string> places;
  // Hands on a looked-up batch. The other paths' items are found here: the
  // lookups of the next batch only read the folders opened before they began.
  auto hand_on = [&](std::vector<Looked>& looked_up) {
    for (auto& looked : looked_up) {
      TrashEntry& entry = looked.entry;
      places.clear();
      bool any = false;
      for (std::size_t i = 0; i < entry.original_paths.size(); ++i) {
        std::optional<std::string>& place = looked.places[i];
        if (i < pair_count(entry) && !ItemFinder::is_recorded(entry, i))
          place = finder.listed_place(entry, i);
        any = any || place.has_value();
        places.push_back(place ? std::move(*place) : entry.original_paths[i]);
      }
      if (any)
        each(entry, places);
      else
        gone.push_back(looked.position);
    }
    looked_up.clear();
  };
  // Waits for the batch in flight, sends the next one off (no lookup runs
  // while its folders are opened), and hands on the one that came back.
  auto send = [&] {
    if (lookups) lookups->wait();
    lookups.reset();
    std::swap(in_flight, done);
    std::swap(batch, in_flight);
    for (auto& looked : in_flight) {
      looked.places.resize(looked.entry.original_paths.size());
      for (std::size_t i = 0; i < pair_count(looked.entry); ++i)
        if (ItemFinder::is_recorded(looked.entry, i)) finder.prepare(looked.entry, i);
    }
    if (!in_flight.empty())
      lookups.emplace(in_flight.size(), [&](std::size_t k, Normalizer& normalizer) {
        Looked& looked = in_flight[k];
        for (std::size_t i = 0; i < pair_count(looked.entry); ++i)
          if (ItemFinder::is_recorded(looked.entry, i))
            looked.places[i] = finder.recorded_place(looked.entry, i, normalizer);
      });
    hand_on(done);
  };
  LogReader reader([&](TrashEntry&& entry) {
    const std::size_t at = position++;
    if (entry.pending) {
      // Under the lock, a pending entry is one whose trash was cut short.
      if (!locked) return;
      std::vector<TrashEntry> one;
      one.push_back(std::move(entry));
      reconcile_pending(one);
      settled = true;
      if (one.empty()) return;
      entry = std::move(one.front());
    }
    batch.push_back({std::move(entry), at, {}});
    if (batch.size() == kBatch) send();
  });
  auto fed = feed_log(reader);
  if (!fed) return std::unexpected(fed.error());
  if (*fed) {
    if (auto read = reader.finish(); !read)
      return std::unexpected(unreadable_log(read.error().message));
  }
  send();  // the last batch goes off
  send();  // and comes back
  // Entries whose items were emptied or restored elsewhere are dropped, so
  // that the log does not only grow; settled entries are written as such.
  // Nothing changed the log meanwhile: the lock is still held.
  if (locked && (settled || !gone.empty())) {
    if (auto entries = load_log()) {
      std::vector<TrashEntry> kept;
      kept.reserve(entries->size());
      std::size_t next_gone = 0;
      for (std::size_t i = 0; i < entries->size(); ++i) {
        if (next_gone < gone.size() && gone[next_gone] == i) {
          ++next_gone;
          continue;
        }
        kept.push_back(std::move((*entries)[i]));
      }
      reconcile_pending(kept);
      (void)save_log(kept);
    }
  }
  return {};
}

Result<std::vector<TrashEntry>> trash_entries_in_trash(
    std::vector<std::vector<std::string>>* places) {
  std::vector<TrashEntry> entries;
  std::vector<std::vector<std::string>> found;
  auto listed = each_entry_in_trash([&](TrashEntry& entry, std::vector<std::string>& paths) {
    entries.push_back(std::move(entry));
    if (places) found.push_back(paths);
  });
  if (!listed) return std::unexpected(listed.error());
  if (places) *places = std::move(found);
  return entries;
}

}  // namespace corvane
