#include <algorithm>
#include <array>

#include "scanners/scanners.hpp"
#include "scanners/used_by.hpp"

namespace corvane {

namespace {

// Each store's scanner, in store table order; the loose scan is apart (see
// run_scan). The other tools' stores come last: a file that a store above
// reports is not reported again by them.
constexpr StoreScanner kStoreScanners[] = {
    {ModelSource::Ollama, scan_ollama},
    {ModelSource::LmStudio, scan_lmstudio},
    {ModelSource::HuggingFace, scan_huggingface},
    {ModelSource::Whisper, scan_whisper},
    {ModelSource::ComfyUi, scan_comfyui},
    {ModelSource::CodingCache, scan_coding_caches},
    {ModelSource::Custom, scan_custom},
    {ModelSource::LlamaCpp, scan_llamacpp},
    {ModelSource::HfDatasets, scan_hf_datasets},
    {ModelSource::TorchHub, scan_torch_hub},
    {ModelSource::SdWebUi, scan_sd_webui},
    {ModelSource::InvokeAi, scan_invokeai},
    {ModelSource::Gpt4All, scan_gpt4all},
    {ModelSource::Jan, scan_jan},
    {ModelSource::TextGenWebUi, scan_textgen_webui},
    {ModelSource::PythonEnv, scan_python_envs},
    {ModelSource::ToolCache, scan_tool_caches},
    {ModelSource::Sandboxed, scan_sandboxes},
};

// Named as the store table names them.
constexpr auto kScanners = [] {
  std::array<Scanner, std::size(kStoreScanners)> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {store(kStoreScanners[i].source).scanner.data(), kStoreScanners[i].scan};
  return out;
}();

// Every record learns who else uses its files once all of them are known.
ScanResult with_users(ScanResult result) {
  settle_users(result.models, result.references);
  result.references.clear();
  return result;
}

}  // namespace

std::span<const StoreScanner> store_scanners() {
  return kStoreScanners;
}

std::span<const Scanner> scanner_table() {
  return kScanners;
}

// The loose scan walks the personal folders, usually the biggest trees of
// all, so it runs alongside the other scanners rather than after them.
ScanResult run_scan(bool include_loose) {
  return run_scan(include_loose, nullptr);
}

ScanResult run_scan(bool include_loose, const WorkToken* work) {
  return with_users(run_scan_with(Folders::from_environment(), kScanners, scan_loose, include_loose,
                                  LooseRun::Alongside, work));
}

ScanResult run_store_scan(std::span<const ModelSource> sources, const WorkToken* work) {
  std::size_t through = 0;
  for (std::size_t i = 0; i < std::size(kStoreScanners); ++i)
    if (std::ranges::find(sources, kStoreScanners[i].source) != sources.end()) through = i + 1;
  return with_users(run_scan_with(Folders::from_environment(), std::span(kScanners).first(through),
                                  scan_loose, false, LooseRun::After, work));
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
