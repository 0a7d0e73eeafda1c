#pragma once

// Space a store wastes inside itself: Hugging Face hub revisions no ref points
// at any more and downloads that never finished, Ollama pulls that never
// finished and blobs no manifest uses. Found here, pruned by the commands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/user_folders.hpp"

namespace corvane {

enum class WasteKind { DetachedRevision, IncompleteDownload, PartialPull, OrphanBlob };

// "detachedRevision", "incompleteDownload", "partialPull", "orphanBlob".
const char* to_string(WasteKind kind);

// A file or folder as it was found: pruning acts on it only while its path
// still names this same file.
struct WastePath {
  std::string path;  // raw bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Allocated bytes (st_blocks * 512), a folder's with everything in it,
  // each inode counted once.
  std::uint64_t disk_bytes = 0;
};

struct WasteItem {
  std::string id;        // "waste:<kind>:<what>", the same in every scan
  std::string model_id;  // the scan record of the repository or blob it belongs to
  WasteKind kind = WasteKind::OrphanBlob;
  // What pruning this item alone would free, each inode once.
  std::uint64_t disk_bytes = 0;
  std::vector<WastePath> paths;
  std::size_t store = 0;  // index into StoreWaste::stores
};

// One Hugging Face repository folder or one Ollama models folder.
struct WasteStore {
  struct Revision {
    std::string name;                // the commit, the snapshot folder's name
    std::vector<std::string> refs;   // "main", "pr/1", ...
    std::vector<std::string> blobs;  // names of the blobs its snapshot links to, sorted
    WastePath snapshot;
  };

  std::string path;  // raw bytes
  std::string name;  // what people call it: "org/model", "Ollama"
  ModelSource source = ModelSource::Custom;
  std::string model_id;  // the repository's scan record; "" for Ollama
  std::vector<Revision> revisions;
  bool has_refs = false;  // any ref at all, whichever commit it names
  // Blob files by name (Hugging Face only; Ollama items carry their own).
  std::vector<std::pair<std::string, WastePath>> blobs;
};

struct StoreWaste {
  std::vector<WasteStore> stores;
  std::vector<WasteItem> items;
};

// Looks in the hub cache and the Ollama models folders that `folders` names.
// A store whose layout cannot be read in full gives nothing: what it uses is
// then unknown.
StoreWaste find_store_waste(const Folders& folders);

// The files to move for some of the items of one store, in order: snapshot
// folders first, then the blobs that only the pruned revisions used, then the
// loose files.
struct PrunePlan {
  std::size_t store = 0;
  std::vector<std::string> item_ids;
  std::vector<WastePath> paths;
  std::uint64_t disk_bytes = 0;  // of all the paths, each inode once
};

// One plan per store that holds a chosen item, in the order stores were
// found. Ids that name no item go to `unknown`, in the order given.
std::vector<PrunePlan> plan_prune(const StoreWaste& found, const std::vector<std::string>& ids,
                                  std::vector<std::string>* unknown);

ojson to_json(const WasteItem& item);

}  // namespace corvane
