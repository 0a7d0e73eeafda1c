#pragma once

#include <cstddef>

namespace corvane::product {

// The application's identity and the addresses built into it.
inline constexpr const char* kName = "Corvane";
inline constexpr const char* kExecutable = "corvane";
inline constexpr const char* kVersion = "0.3.0";
inline constexpr const char* kIdentifier = "com.corvane.app";

inline constexpr const char* kSiteAddress = "https://corvane.app";
inline constexpr const char* kUpdateManifestUrl = "https://corvane.app/version.json";
// The manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kUpdateManifestMaxBytes = 10'485'760;
// One update check may not hold a worker longer than this.
inline constexpr int kUpdateTimeLimitSeconds = 30;

}  // namespace corvane::product
