#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane {

// Folders the user picked as move destinations during this run, in canonical
// form. Only the app's own picker adds to it; it never shrinks.
class TrustedMoveDestinations {
 public:
  Result<void> add(const std::filesystem::path& canonical);
  Result<bool> contains(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

inline constexpr const char* kTrustUnavailable = "Destination trust state is unavailable";

}  // namespace corvane
