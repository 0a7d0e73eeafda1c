#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/scan.hpp"

namespace corvane {

// One entry point per store; each lives in its own file of this folder and
// looks only in the folders it is handed.
ScannerOutput scan_ollama(const Folders& folders);
ScannerOutput scan_lmstudio(const Folders& folders);
ScannerOutput scan_huggingface(const Folders& folders);
ScannerOutput scan_whisper(const Folders& folders);
ScannerOutput scan_comfyui(const Folders& folders);
ScannerOutput scan_coding_caches(const Folders& folders);
ScannerOutput scan_custom(const Folders& folders);
ScannerOutput scan_llamacpp(const Folders& folders);
ScannerOutput scan_hf_datasets(const Folders& folders);
ScannerOutput scan_torch_hub(const Folders& folders);
ScannerOutput scan_sd_webui(const Folders& folders);
ScannerOutput scan_invokeai(const Folders& folders);
ScannerOutput scan_gpt4all(const Folders& folders);
ScannerOutput scan_jan(const Folders& folders);
ScannerOutput scan_textgen_webui(const Folders& folders);
ScannerOutput scan_python_envs(const Folders& folders);
ScannerOutput scan_tool_caches(const Folders& folders);
ScannerOutput scan_sandboxes(const Folders& folders);
ScannerOutput scan_loose(const Folders& folders, const KnownPaths& known_paths);

// The scanner of a store of the store table.
struct StoreScanner {
  ModelSource source;
  ScannerFn scan;
};
// One for every store but the loose files, in store table order.
std::span<const StoreScanner> store_scanners();

// The fixed scanner table, in starting, joining and merging order: the store
// scanners, each named as its store's row names its scanner.
std::span<const Scanner> scanner_table();

// One full scan with the fixed scanners, in the folders the environment names
// as the scan starts.
ScanResult run_scan(bool include_loose);
// The same, telling `work` how far it got when it takes a while and
// stopping when it is cancelled (the result is then partial: see
// run_scan_with).
ScanResult run_scan(bool include_loose, const WorkToken* work);

// A scan of these stores only, without loose files: each store's records
// are those a full scan makes, since the scanners of the stores before the
// last one named run too (a file is reported by the first store that has it,
// and data reached twice is counted once, in table order).
ScanResult run_store_scan(std::span<const ModelSource> sources, const WorkToken* work);

// The folders a scan looks in (each store's, the folders searched for
// installs, and the personal folders when loose files are included) that
// exist now, each once, in store table order: what a scan that found nothing
// tells the user it looked through.
std::vector<std::filesystem::path> places_looked(const Folders& folders, bool include_loose);
// The same in the folders the environment names.
std::vector<std::filesystem::path> places_looked(bool include_loose);

// Copies of the records with the given ids in a fresh scan, in the order of
// ids. A scan stopped through `work` fails with kCancelledText.
Result<std::vector<ModelEntry>> resolve_models(const std::vector<std::string>& ids,
                                               bool include_loose, const WorkToken* work = nullptr);

}  // namespace corvane
