#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "reclaim/trash_log.hpp"

namespace corvane {

// A record of the last scan this process made, with what each of its paths
// was when the scan saw it. Commands that act on a model the page names take
// its paths from here, never from the page.
struct KnownModel {
  ModelEntry entry;
  // For each of entry.all_paths, its device and inode at scan time (nothing
  // when it could not be read then).
  std::vector<std::optional<TrashedIdentity>> identities;
  // For each of entry.all_paths that was a link, the identity of what it led
  // to then: a trash takes that data along and checks it first.
  std::vector<std::optional<TrashedIdentity>> target_identities;
};

class LastScan {
 public:
  // Keeps a scan's records (replacing the ones before).
  void store(const ScanResult& scan);
  // The record with this id from the kept scan; when none is kept, a full
  // scan with loose files is made and kept first.
  std::optional<KnownModel> find(const std::string& id);
  // The kept records in the scan's order, with their exact path bytes;
  // nothing when no scan is kept.
  std::shared_ptr<const std::vector<KnownModel>> records() const;

 private:
  std::optional<KnownModel> lookup(const std::string& id) const;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<KnownModel>> models_;
};

}  // namespace corvane
