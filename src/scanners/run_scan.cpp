#include <algorithm>

#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr Scanner kScanners[] = {
    {"ollama", scan_ollama},   {"lmstudio", scan_lmstudio}, {"huggingface", scan_huggingface},
    {"whisper", scan_whisper}, {"comfyui", scan_comfyui},   {"coding_caches", scan_coding_caches},
    {"custom", scan_custom},
};

}  // namespace

std::span<const Scanner> scanner_table() {
  return kScanners;
}

// The loose scan walks the personal folders, usually the biggest trees of
// all, so it runs alongside the other scanners rather than after them.
ScanResult run_scan(bool include_loose) {
  return run_scan(include_loose, nullptr);
}

ScanResult run_scan(bool include_loose, const ScanProgress* progress) {
  return run_scan_with(Folders::from_environment(), kScanners, scan_loose, include_loose,
                       LooseRun::Alongside, progress);
}

Result<std::vector<ModelEntry>> resolve_models(const std::vector<std::string>& ids,
                                               bool include_loose) {
  if (ids.empty()) return std::unexpected(Error{kInvalidInput, "No models were selected"});
  ScanResult scan = run_scan(include_loose);
  std::vector<ModelEntry> found;
  found.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = std::find_if(scan.models.begin(), scan.models.end(),
                           [&](const ModelEntry& m) { return m.id == id; });
    if (it == scan.models.end())
      return std::unexpected(Error{kNotFound, "Model was not found in the latest scan: " + id});
    found.push_back(*it);
  }
  return found;
}

}  // namespace corvane
