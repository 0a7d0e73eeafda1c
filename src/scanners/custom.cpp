#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_custom() { return {}; }

}  // namespace corvane
