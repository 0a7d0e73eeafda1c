#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_ollama() { return {}; }

}  // namespace corvane
