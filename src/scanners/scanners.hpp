#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/scan.hpp"

namespace corvane {

// One entry point per store; each lives in its own file of this folder.
ScannerOutput scan_ollama();
ScannerOutput scan_lmstudio();
ScannerOutput scan_huggingface();
ScannerOutput scan_whisper();
ScannerOutput scan_comfyui();
ScannerOutput scan_coding_caches();
ScannerOutput scan_custom();
ScannerOutput scan_loose(const KnownPaths& known_paths);

// The fixed scanner table, in starting, joining and merging order.
std::span<const Scanner> scanner_table();

// One full scan with the fixed scanners.
ScanResult run_scan(bool include_loose);

// Copies of the records with the given ids in a fresh scan, in the order of ids.
std::expected<std::vector<ModelEntry>, std::string> resolve_models(
    const std::vector<std::string>& ids, bool include_loose);

}  // namespace corvane
