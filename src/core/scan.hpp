#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model.hpp"
#include "core/user_folders.hpp"
#include "core/work.hpp"

namespace corvane {

// What one scanner returns: its records and its error texts, in the order produced.
struct ScannerOutput {
  std::vector<ModelEntry> models;
  std::vector<std::string> errors;
  std::vector<Reference> references;
};

using KnownPaths = std::unordered_set<std::string>;
// A scanner looks only in the places it is handed.
using ScannerFn = ScannerOutput (*)(const Folders&);
using LooseScannerFn = ScannerOutput (*)(const Folders&, const KnownPaths&);

struct Scanner {
  const char* name;
  ScannerFn scan;
};

inline constexpr const char* kScannerCrashed = "A scanner crashed; results may be incomplete";
inline constexpr std::uint64_t kDuplicateCandidateBytes = 50'000'000ULL;

// When the loose scan runs. After: once the other scanners have finished,
// handed their paths. Alongside: at the same time as them, handed no paths;
// its records whose path another scanner reports are dropped afterwards. The
// two give the same result for a loose scanner whose only use of the known
// paths is to skip those files, as the real one does.
enum class LooseRun { After, Alongside };

// How often a long scan tells its token how far it got: first once the scan
// has taken `delay`, then every `every` until it ends; a scan quicker than
// `delay` reports nothing. The report is the folders walked so far (of no
// known total) with the scanner that entered a folder last as the current
// item ("loose" for the loose scan), made from a helper thread of the scan.
struct ScanPacing {
  std::chrono::milliseconds delay{500};
  std::chrono::milliseconds every{100};
};

inline constexpr const char* kLooseScannerName = "loose";

// The same scan over a given scanner list (tests put their own scanners
// here), every scanner handed the same folders. With `work`, the scan reports
// how far it got (see ScanPacing), and a cancel ends every walk of its
// scanners at once: the result is then partial, and the caller, who sees
// work->cancelled(), must not take it for the disk's contents.
ScanResult run_scan_with(const Folders& folders, std::span<const Scanner> scanners,
                         LooseScannerFn loose, bool include_loose, LooseRun when = LooseRun::After,
                         const WorkToken* work = nullptr, ScanPacing pacing = {});

// FNV-1a 64 over at most the first 64 KiB of the regular file at path, as
// 16 lower-case hex digits; nothing when the file cannot be read.
std::optional<std::string> partial_hash(const std::string& path);

}  // namespace corvane
