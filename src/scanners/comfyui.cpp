#include "scanners/scanners.hpp"

namespace corvane {

ScannerOutput scan_comfyui() { return {}; }

}  // namespace corvane
