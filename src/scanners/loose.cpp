#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_loose(const KnownPaths&) { return {}; }

}  // namespace corvane
