#include <algorithm>

#include "scanners/scanners.hpp"

namespace corvane {

namespace {

constexpr Scanner kScanners[] = {
    {"ollama", scan_ollama},
    {"lmstudio", scan_lmstudio},
    {"huggingface", scan_huggingface},
    {"whisper", scan_whisper},
    {"comfyui", scan_comfyui},
    {"coding_caches", scan_coding_caches},
    {"custom", scan_custom},
    // The other tools' stores come last: a file that a store above reports
    // is not reported again by them.
    {"llamacpp", scan_llamacpp},
    {"hf_datasets", scan_hf_datasets},
    {"torch_hub", scan_torch_hub},
    {"sd_webui", scan_sd_webui},
    {"invokeai", scan_invokeai},
    {"gpt4all", scan_gpt4all},
    {"jan", scan_jan},
    {"textgen_webui", scan_textgen_webui},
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

ScanResult run_scan(bool include_loose, const WorkToken* work) {
  return run_scan_with(Folders::from_environment(), kScanners, scan_loose, include_loose,
                       LooseRun::Alongside, work);
}

Result<std::vector<ModelEntry>> resolve_models(const std::vector<std::string>& ids,
                                               bool include_loose, const WorkToken* work) {
  if (ids.empty()) return std::unexpected(Error{kInvalidInput, "No models were selected"});
  ScanResult scan = run_scan(include_loose, work);
  if (stopped(work)) return std::unexpected(cancelled_error());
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
