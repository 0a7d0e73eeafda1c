#include "scanners/store_waste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/app_files.hpp"
#include "core/fd.hpp"
#include "core/file_identity.hpp"
#include "core/text.hpp"
#include "core/toolkit.hpp"
#include "core/walk.hpp"
#include "scanners/ollama.hpp"

namespace corvane {

namespace {

// Which file it is: blobs are known by the file, whatever their content.
using Identity = FileIdentity;

constexpr std::string_view kRepositoryPrefixes[] = {"models--", "datasets--", "spaces--"};
constexpr std::string_view kIncompleteSuffix = ".incomplete";
constexpr int kManifestDepth = 4;  // registry / namespace / model / tag
// A ref names a commit; anything longer is not a ref file.
constexpr std::size_t kMaxRefBytes = 4096;
// A blob written within this time may belong to a pull still going on.
constexpr std::int64_t kYoungBlobNs = std::int64_t{3600} * 1'000'000'000;

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

Identity identity_of(const struct stat& st) {
  return FileIdentity(st).file_only();
}

std::uint64_t allocated(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

WastePath file_path(std::string path, const struct stat& st) {
  const Identity id = identity_of(st);
  return {std::move(path), id.device, id.inode, allocated(st)};
}

// The same folder the scan's own records come from.
std::optional<fs::path> hub_cache_folder(const Folders& folders) {
  return hugging_face_hub_folder(folders);
}

// "models--owner--repo" is shown as "owner/repo".
std::string repository_display_name(std::string_view folder_name) {
  for (auto prefix : kRepositoryPrefixes) {
    if (!folder_name.starts_with(prefix)) continue;
    std::string rest(folder_name.substr(prefix.size()));
    if (auto split = rest.find("--"); split != std::string::npos)
      return rest.substr(0, split) + "/" + rest.substr(split + 2);
    return rest;
  }
  return std::string(folder_name);
}

bool is_repository_name(std::string_view name) {
  return std::ranges::any_of(kRepositoryPrefixes, [&](std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix);
  });
}

// A snapshot folder's own status, and the allocated bytes of everything in
// it (not the blobs it reaches), each inode once.
struct TreeUse {
  struct stat root {};
  std::uint64_t bytes = 0;
};

// Blob names by the file they name: a blob may have several names (hard
// links made between equal files), and each of them goes with the file.
using BlobNames = std::map<Identity, std::vector<std::string>>;

// Reads a snapshot folder: its use and the blobs (by identity) its links
// and hard links reach. Nothing when any part cannot be read.
std::optional<TreeUse> read_snapshot(const std::string& root, const BlobNames& blobs,
                                     std::set<std::string>& linked) {
  TreeUse use;
  std::unordered_set<std::uint64_t> seen;  // inodes: a snapshot lies on one file system
  Walker walk(root, {.report_errors = true, .follow_root = false});
  while (const WalkEntry* e = walk.next()) {
    if (e->error()) return std::nullopt;
    auto status = e->status();
    if (!status) return std::nullopt;
    if (e->depth() == 0) {
      if (!S_ISDIR(status->st_mode)) return std::nullopt;
      use.root = *status;
    }
    if (e->is_symlink()) {
      struct stat target;
      if (::fstatat(e->at_fd(), e->at_name(), &target, 0) == 0) {
        if (auto blob = blobs.find(identity_of(target)); blob != blobs.end())
          linked.insert(blob->second.begin(), blob->second.end());
      }
    } else if (auto blob = blobs.find(identity_of(*status)); blob != blobs.end()) {
      // A hard link to a blob: the blob's bytes, not the snapshot's own.
      linked.insert(blob->second.begin(), blob->second.end());
      continue;
    }
    if (seen.insert(static_cast<std::uint64_t>(status->st_ino)).second)
      use.bytes += allocated(*status);
  }
  return use;
}

// The commit a ref file names, or nothing when it cannot be read.
std::optional<std::string> read_ref(const WalkEntry& entry) {
  UniqueFd fd(::openat(entry.at_fd(), entry.at_name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  if (read_all(fd.get(), text, kMaxRefBytes) != 0) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.erase(text.begin());
  return text;
}

// Refs by the commit they name; nothing when the refs cannot all be read.
std::optional<std::multimap<std::string, std::string>> read_refs(const fs::path& folder) {
  std::multimap<std::string, std::string> refs;
  if (!path_exists(folder)) return refs;
  Walker walk(folder, {.report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->error()) return std::nullopt;
    if (e->depth() == 0) {
      if (!e->is_dir()) return std::nullopt;
      continue;
    }
    if (e->is_dir()) continue;
    if (!e->is_file()) return std::nullopt;
    auto commit = read_ref(*e);
    if (!commit) return std::nullopt;
    refs.emplace(*commit, std::string(e->relative_path()));
  }
  return refs;
}

// One repository folder: its revisions, blobs and waste, or nothing when its
// layout cannot be read in full.
std::optional<WasteStore> read_repository(const std::string& path, const std::string& folder_name) {
  WasteStore store;
  store.path = path;
  store.name = repository_display_name(folder_name);
  store.source = ModelSource::HuggingFace;
  store.model_id = "hf-" + folder_name;

  const fs::path repository(path);
  BlobNames by_identity;
  const fs::path blobs = repository / "blobs";
  if (path_exists(blobs)) {
    Walker walk(blobs, {.max_depth = 1, .report_errors = true});
    while (const WalkEntry* e = walk.next()) {
      if (e->error()) return std::nullopt;
      if (e->depth() == 0) continue;
      if (!e->is_file()) continue;
      auto status = e->status();
      if (!status) return std::nullopt;
      const std::string name(e->name());
      by_identity[identity_of(*status)].push_back(name);
      store.blobs.emplace_back(name, file_path(e->path(), *status));
    }
  }
  std::ranges::sort(store.blobs, {}, &std::pair<std::string, WastePath>::first);

  auto refs = read_refs(repository / "refs");
  if (!refs) return std::nullopt;
  store.has_refs = !refs->empty();

  const fs::path snapshots = repository / "snapshots";
  if (path_exists(snapshots)) {
    Walker walk(snapshots, {.max_depth = 1, .report_errors = true});
    while (const WalkEntry* e = walk.next()) {
      if (e->error()) return std::nullopt;
      if (e->depth() == 0) continue;
      if (e->is_file()) continue;             // stray files are no revision
      if (!e->is_dir()) return std::nullopt;  // a linked snapshot: its use is unknown
      WasteStore::Revision revision;
      revision.name = std::string(e->name());
      std::set<std::string> linked;
      auto use = read_snapshot(e->path(), by_identity, linked);
      if (!use) return std::nullopt;
      revision.blobs.assign(linked.begin(), linked.end());
      revision.snapshot = file_path(e->path(), use->root);
      revision.snapshot.disk_bytes = use->bytes;
      auto [from, to] = refs->equal_range(revision.name);
      for (auto it = from; it != to; ++it) revision.refs.push_back(it->second);
      std::ranges::sort(revision.refs);
      store.revisions.push_back(std::move(revision));
    }
  }
  std::ranges::sort(store.revisions, {}, &WasteStore::Revision::name);
  return store;
}

std::vector<WasteItem> repository_waste(const WasteStore& store, std::size_t index,
                                        const std::string& folder_name) {
  std::vector<WasteItem> items;
  const std::string repository = path_text(folder_name);
  // A repository without refs was downloaded by commit: its revisions are
  // what the user asked for, not left behind by an update. Refs that name no
  // snapshot there tell nothing of which one is current either.
  const bool has_current = std::ranges::any_of(
      store.revisions, [](const WasteStore::Revision& r) { return !r.refs.empty(); });
  std::map<std::string, int> users;
  for (const auto& revision : store.revisions)
    for (const auto& blob : revision.blobs) ++users[blob];
  auto blob_path = [&](const std::string& name) -> const WastePath* {
    auto it =
        std::ranges::lower_bound(store.blobs, name, {}, &std::pair<std::string, WastePath>::first);
    return it != store.blobs.end() && it->first == name ? &it->second : nullptr;
  };

  for (const auto& revision : store.revisions) {
    if (!has_current || !revision.refs.empty()) continue;
    WasteItem item;
    item.id = "waste:" + std::string(to_string(WasteKind::DetachedRevision)) + ":" + repository +
              "@" + path_text(revision.name);
    item.model_id = store.model_id;
    item.kind = WasteKind::DetachedRevision;
    item.store = index;
    item.paths.push_back(revision.snapshot);
    item.disk_bytes = revision.snapshot.disk_bytes;
    std::set<Identity> counted;
    for (const auto& blob : revision.blobs) {
      if (users[blob] != 1) continue;
      if (const WastePath* file = blob_path(blob)) {
        item.paths.push_back(*file);
        if (counted.insert({file->device, file->inode}).second) item.disk_bytes += file->disk_bytes;
      }
    }
    items.push_back(std::move(item));
  }

  for (const auto& [name, file] : store.blobs) {
    if (!name.ends_with(kIncompleteSuffix) || users.contains(name)) continue;
    WasteItem item;
    item.id = "waste:" + std::string(to_string(WasteKind::IncompleteDownload)) + ":" + repository +
              "/" + path_text(name);
    item.model_id = store.model_id;
    item.kind = WasteKind::IncompleteDownload;
    item.store = index;
    item.paths.push_back(file);
    item.disk_bytes = file.disk_bytes;
    items.push_back(std::move(item));
  }
  return items;
}

void find_hub_waste(const Folders& folders, StoreWaste& out) {
  auto cache = hub_cache_folder(folders);
  if (!cache || !path_exists(*cache)) return;
  std::vector<std::pair<std::string, std::string>> repositories;  // path, folder name
  Walker walk(*cache, {.max_depth = 1});
  while (const WalkEntry* e = walk.next()) {
    if (e->depth() == 0) continue;
    const std::string name(e->name());
    if (!is_repository_name(name)) continue;
    bool folder = e->is_dir();
    if (e->is_symlink()) {
      struct stat target;
      folder = ::fstatat(e->at_fd(), e->at_name(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (folder) repositories.emplace_back(e->path(), name);
  }
  std::ranges::sort(repositories);
  for (const auto& [path, name] : repositories) {
    auto store = read_repository(path, name);
    if (!store) continue;
    const std::size_t index = out.stores.size();
    auto items = repository_waste(*store, index, path_text(name));
    if (items.empty()) continue;
    out.stores.push_back(std::move(*store));
    for (auto& item : items) out.items.push_back(std::move(item));
  }
}

// The same store folders the scan reads.
std::vector<fs::path> ollama_stores(const Folders& folders) {
  if (auto configured = existing_folder(folders.ollama_models)) return {*configured};
  std::vector<fs::path> candidates;
  if (folders.home) candidates.push_back(*folders.home / ".ollama" / "models");
  for (const auto& root : folders.ollama_system_roots)
    candidates.push_back(root / ".ollama" / "models");
  return existing_folders(candidates);
}

// "sha256-x" for "sha256-x-partial" and "sha256-x-partial-3"; nothing for
// other names.
std::optional<std::string> partial_of(std::string_view name) {
  constexpr std::string_view kPartial = "-partial";
  const auto at = name.rfind(kPartial);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + kPartial.size());
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != '-') return std::nullopt;
    if (!std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return std::string(name.substr(0, at));
}

// Blob file names the readable manifests use; nothing when any manifest or
// manifest folder cannot be read, since its layers are then unknown.
std::optional<std::unordered_set<std::string>> manifest_blobs(const fs::path& manifests) {
  std::unordered_set<std::string> used;
  if (!path_exists(manifests)) return used;
  Walker walk(manifests, {.report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->error()) return std::nullopt;
    if (e->depth() < kManifestDepth) continue;
    if (e->is_dir()) walk.skip_current_dir();
    // A link is a moved tag's manifest, read where it lies; read as the scan
    // reads manifests, no more than a small file's bytes.
    if (!e->is_file() && !e->is_symlink()) continue;
    auto text = read_small_file(e->at_fd(), e->at_name(), {.follow_links = true});
    if (!text || path_text(*text) != *text) return std::nullopt;
    auto layers = parse_ollama_manifest(*text);
    if (!layers) return std::nullopt;
    for (const auto& layer : *layers) used.insert(replace_all(layer.digest, ":", "-"));
  }
  return used;
}

void find_ollama_waste(const fs::path& folder, StoreWaste& out) {
  const fs::path blobs = folder / "blobs";
  if (!path_exists(blobs)) return;
  auto used = manifest_blobs(folder / "manifests");
  if (!used) return;

  struct Blob {
    std::string name;
    WastePath file;
    std::int64_t modified = 0;  // nanoseconds
  };
  std::vector<Blob> files;
  std::optional<std::int64_t> newest_partial;
  Walker walk(blobs, {.max_depth = 1, .report_errors = true});
  while (const WalkEntry* e = walk.next()) {
    if (e->error()) return;
    if (e->depth() == 0 || !e->is_file()) continue;
    const std::string name(e->name());
    if (used->contains(name)) continue;
    auto status = e->status();
    if (!status) return;
    const std::int64_t modified = modified_ns(*status);
    if (partial_of(name)) newest_partial = std::max(newest_partial.value_or(modified), modified);
    files.push_back({name, file_path(e->path(), *status), modified});
  }
  // A pull writes each layer as a partial file and renames it once complete;
  // its manifest comes only when every layer is there. Until then its
  // complete layers look like orphans: a blob not older than the newest
  // partial file, or younger than an hour, may be one, and is not offered.
  std::erase_if(files, [&](const Blob& blob) {
    if (partial_of(blob.name)) return false;
    return blob.modified > now_ns() - kYoungBlobNs ||
           (newest_partial && blob.modified >= *newest_partial);
  });
  std::ranges::sort(files, {}, &Blob::name);

  const std::size_t index = out.stores.size();
  std::vector<WasteItem> items;
  std::map<std::string, std::size_t> partials;  // digest name -> item
  for (auto& blob : files) {
    WasteItem* item = nullptr;
    if (auto digest = partial_of(blob.name)) {
      auto [at, added] = partials.emplace(*digest, items.size());
      if (added) {
        items.emplace_back();
        items.back().id =
            "waste:" + std::string(to_string(WasteKind::PartialPull)) + ":" + path_text(*digest);
        items.back().kind = WasteKind::PartialPull;
      }
      item = &items[at->second];
      // The record of the partial file itself when there is one, else the
      // first of its parts.
      if (added || blob.name == *digest + "-partial")
        item->model_id = "ollama-orphan-" + path_text(blob.name);
    } else {
      items.emplace_back();
      item = &items.back();
      item->id =
          "waste:" + std::string(to_string(WasteKind::OrphanBlob)) + ":" + path_text(blob.name);
      item->kind = WasteKind::OrphanBlob;
      item->model_id = "ollama-orphan-" + path_text(blob.name);
    }
    item->store = index;
    item->disk_bytes += blob.file.disk_bytes;
    item->paths.push_back(std::move(blob.file));
  }
  if (items.empty()) return;

  WasteStore store;
  store.path = folder.native();
  store.name = "Ollama";
  store.source = ModelSource::Ollama;
  out.stores.push_back(std::move(store));
  for (auto& item : items) out.items.push_back(std::move(item));
}

}  // namespace

const char* to_string(WasteKind kind) {
  switch (kind) {
    case WasteKind::DetachedRevision: return "detachedRevision";
    case WasteKind::IncompleteDownload: return "incompleteDownload";
    case WasteKind::PartialPull: return "partialPull";
    case WasteKind::OrphanBlob: return "orphanBlob";
  }
  return "orphanBlob";
}

StoreWaste find_store_waste(const Folders& folders) {
  StoreWaste out;
  find_hub_waste(folders, out);
  for (const auto& store : ollama_stores(folders)) find_ollama_waste(store, out);
  // Ids stay unique should two stores hold the same names.
  std::map<std::string, int> met;
  for (auto& item : out.items)
    if (int seen = met[item.id]++; seen > 0) item.id += "#" + std::to_string(seen + 1);
  return out;
}

std::vector<PrunePlan> plan_prune(const StoreWaste& found, const std::vector<std::string>& ids,
                                  std::vector<std::string>* unknown) {
  std::map<std::size_t, std::vector<const WasteItem*>> chosen;
  std::set<std::string> taken;
  for (const auto& id : ids) {
    auto it = std::ranges::find(found.items, id, &WasteItem::id);
    if (it == found.items.end()) {
      if (unknown) unknown->push_back(id);
      continue;
    }
    if (taken.insert(id).second) chosen[it->store].push_back(&*it);
  }

  std::vector<PrunePlan> plans;
  for (const auto& [index, items] : chosen) {
    const WasteStore& store = found.stores[index];
    PrunePlan plan;
    plan.store = index;
    // Every name goes (a file with a name left behind is not pruned), its
    // bytes counted once.
    std::set<std::string> added;
    std::set<Identity> counted;
    auto add = [&](const WastePath& path) {
      if (!added.insert(path.path).second) return;
      plan.paths.push_back(path);
      if (counted.insert({path.device, path.inode}).second) plan.disk_bytes += path.disk_bytes;
    };

    // Snapshot folders first: no link is ever left pointing at a moved blob.
    std::set<std::string> pruned_revisions;
    for (const WasteItem* item : items) {
      plan.item_ids.push_back(item->id);
      if (item->kind != WasteKind::DetachedRevision) continue;
      add(item->paths.front());
      pruned_revisions.insert(item->paths.front().path);
    }
    if (!pruned_revisions.empty()) {
      std::set<std::string> kept, dropped;
      for (const auto& revision : store.revisions) {
        auto& into = pruned_revisions.contains(revision.snapshot.path) ? dropped : kept;
        into.insert(revision.blobs.begin(), revision.blobs.end());
      }
      for (const auto& [name, file] : store.blobs)
        if (dropped.contains(name) && !kept.contains(name)) add(file);
    }
    for (const WasteItem* item : items)
      if (item->kind != WasteKind::DetachedRevision)
        for (const auto& path : item->paths) add(path);
    plans.push_back(std::move(plan));
  }
  return plans;
}

ojson to_json(const WasteItem& item) {
  ojson paths = ojson::array();
  for (const auto& p : item.paths) paths.push_back(path_text(p.path));
  return {{"id", item.id},
          {"modelId", item.model_id},
          {"kind", to_string(item.kind)},
          {"diskBytes", item.disk_bytes},
          {"paths", std::move(paths)}};
}

}  // namespace corvane
