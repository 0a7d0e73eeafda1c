#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_lmstudio() { return {}; }

}  // namespace corvane
