#pragma once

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

}  // namespace corvane
