#include "commands/last_scan.hpp"

#include "core/toolkit.hpp"
#include "scanners/scanners.hpp"

namespace corvane {

namespace {

template <class E>
std::optional<TrashedIdentity> identity(const std::expected<struct stat, E>& status) {
  if (!status) return std::nullopt;
  return TrashedIdentity{static_cast<std::uint64_t>(status->st_dev),
                         static_cast<std::uint64_t>(status->st_ino)};
}

}  // namespace

void LastScan::store(const ScanResult& scan) {
  auto models = std::make_shared<std::vector<KnownModel>>();
  models->reserve(scan.models.size());
  for (const auto& entry : scan.models) {
    KnownModel known{entry, {}, {}};
    for (const auto& path : entry.all_paths) {
      auto status = stat_path(path, false);
      known.identities.push_back(identity(status));
      const bool link = status && S_ISLNK(status->st_mode);
      known.target_identities.push_back(link ? identity(stat_path(path, true)) : std::nullopt);
    }
    models->push_back(std::move(known));
  }
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

std::shared_ptr<const std::vector<KnownModel>> LastScan::records() const {
  std::lock_guard lock(mutex_);
  return models_;
}

std::optional<KnownModel> LastScan::lookup(const std::string& id) const {
  std::shared_ptr<const std::vector<KnownModel>> models;
  {
    std::lock_guard lock(mutex_);
    models = models_;
  }
  if (!models) return std::nullopt;
  for (const auto& known : *models)
    if (known.entry.id == id) return known;
  return std::nullopt;
}

std::optional<KnownModel> LastScan::find(const std::string& id) {
  bool have_scan;
  {
    std::lock_guard lock(mutex_);
    have_scan = models_ != nullptr;
  }
  if (!have_scan) store(run_scan(true));
  return lookup(id);
}

}  // namespace corvane
