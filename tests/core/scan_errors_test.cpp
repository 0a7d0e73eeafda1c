// What the scanners could not read reaches the scan's answer: the loose
// scan's too, and a folder that several scanners tell about once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scan.hpp"

namespace corvane {
namespace {

constexpr const char* kDownloads = "Cannot read folder /home/u/Downloads: Permission denied";
constexpr const char* kCache = "Cannot read folder /home/u/.cache: Permission denied";
constexpr const char* kOld = "Cannot read folder /home/u/Documents/old: Permission denied";

ScannerOutput whisper_like(const Folders&) {
  ScannerOutput out;
  out.errors = {kCache};
  return out;
}
// Looks into Downloads for an install, and below the cache.
ScannerOutput comfy_like(const Folders&) {
  ScannerOutput out;
  out.errors = {kDownloads, kCache};
  return out;
}
ScannerOutput loose_like(const Folders&, const KnownPaths&) {
  ScannerOutput out;
  out.errors = {kDownloads, kOld};
  return out;
}

TEST(ScanErrors, TheLooseScansErrorsComeThroughAndEachFolderIsToldOnce) {
  const Scanner scanners[] = {{"whisper", whisper_like}, {"comfy", comfy_like}};
  for (const LooseRun when : {LooseRun::After, LooseRun::Alongside}) {
    const ScanResult result = run_scan_with(Folders{}, scanners, loose_like, true, when);
    EXPECT_EQ(result.errors, (std::vector<std::string>{kCache, kDownloads, kOld}))
        << (when == LooseRun::After ? "after" : "alongside");
  }
  const ScanResult without_loose = run_scan_with(Folders{}, scanners, loose_like, false);
  EXPECT_EQ(without_loose.errors, (std::vector<std::string>{kCache, kDownloads}));
}

}  // namespace
}  // namespace corvane
