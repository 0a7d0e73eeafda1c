#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_huggingface() { return {}; }

}  // namespace corvane
