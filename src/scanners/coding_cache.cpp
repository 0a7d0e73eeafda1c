#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_coding_caches() { return {}; }

}  // namespace corvane
