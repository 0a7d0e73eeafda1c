#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_whisper() { return {}; }

}  // namespace corvane
