/*
 * Keeps a mutex-guarded list of destination folders. add appends a path only when same_path
 * matches none already held, and contains scans the list in the same way.
 */
#include "reclaim/trusted_destinations.hpp"

#include <system_error>

#include "core/toolkit.hpp"

namespace corvane {

Result<void> TrustedMoveDestinations::add(const std::filesystem::path& canonical) {
  try {
    std::lock_guard lock(mutex_);
    for (const auto& p : paths_)
      if (same_path(p, canonical)) return {};
    paths_.push_back(canonical);
    return {};
  } catch (const std::system_error& e) {
    // Locking can throw std::system_error, which is returned as an Error with its code and
    // kTrustUnavailable.
    return std::unexpected(Error{e.code().value(), kTrustUnavailable});
  }
}

Result<bool> TrustedMoveDestinations::contains(const std::filesystem::path& canonical) const {
  try {
    std::lock_guard lock(mutex_);
    for (const auto& p : paths_)
      if (same_path(p, canonical)) return true;
    return false;
  } catch (const std::system_error& e) {
    return std::unexpected(Error{e.code().value(), kTrustUnavailable});
  }
}

}  // namespace corvane
