// The loose scan run alongside the other scanners gives what it gives when run
// after them, handed their paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scan.hpp"

namespace corvane {
namespace {

ModelEntry record(const std::string& id, ModelSource source, std::uint64_t size,
                  const std::string& path) {
  return new_model_entry(id, id, source, size, path, 0, std::nullopt, std::nullopt);
}

// Besides its manifest the store record lists a file under Downloads, which the loose scan also
// finds and must not report a second time.
ScannerOutput store_scanner(const Folders&) {
  ScannerOutput out;
  out.models.push_back(record("tag", ModelSource::Ollama, 10, "/store/manifest"));
  out.models.back().all_paths.push_back("/home/Downloads/blob.gguf");
  out.errors.push_back("store error");
  return out;
}
ScannerOutput comfy_scanner(const Folders&) {
  ScannerOutput out;
  out.models.push_back(
      record("m", ModelSource::ComfyUi, 20, "/home/Documents/ComfyUI/m.safetensors"));
  return out;
}

// Like the real loose scanner: files whose path is known are skipped.
ScannerOutput filtering_loose(const Folders&, const KnownPaths& known) {
  ScannerOutput out;
  for (const char* path : {"/home/Downloads/blob.gguf", "/home/Downloads/a.gguf",
                           "/home/Documents/ComfyUI/m.safetensors", "/home/Desktop/a.gguf"})
    if (!known.contains(path))
      out.models.push_back(record("loose-a", ModelSource::Loose, 30, path));
  return out;
}

// Alongside, the loose scan gets no paths and so returns all four files; the equal result means
// the two already found by store and comfy are dropped afterwards.
TEST(LooseAlongside, GivesTheSameRecordsErrorsAndSummaryAsAfter) {
  const Scanner scanners[] = {{"store", store_scanner}, {"comfy", comfy_scanner}};
  auto after = run_scan_with(Folders{}, scanners, filtering_loose, true, LooseRun::After);
  auto alongside = run_scan_with(Folders{}, scanners, filtering_loose, true, LooseRun::Alongside);
  // Comparing the whole JSON covers the errors and the summary as well as the records.
  EXPECT_EQ(to_json(alongside), to_json(after));
  ASSERT_EQ(alongside.models.size(), 4u);
  EXPECT_EQ(alongside.models[2].primary_path, "/home/Downloads/a.gguf");
  EXPECT_EQ(alongside.models[3].primary_path, "/home/Desktop/a.gguf");
  // Suffixes go in path order, not in the order the files were met.
  EXPECT_EQ(alongside.models[2].id, "loose-a~1");
  EXPECT_EQ(alongside.models[3].id, "loose-a");
}

// With the flag false, loose_like is not called even in Alongside mode, so only the store record
// remains.
TEST(LooseAlongside, IsNotRunWithoutTheLooseFlag) {
  const Scanner scanners[] = {{"store", store_scanner}};
  auto r = run_scan_with(Folders{}, scanners, filtering_loose, false, LooseRun::Alongside);
  ASSERT_EQ(r.models.size(), 1u);
  EXPECT_EQ(r.models[0].source, ModelSource::Ollama);
}

// Atomic because the scanner and the loose scan run on different threads.
std::atomic<bool> g_loose_started{false};
std::atomic<bool> g_scanner_saw_loose{false};

// Waits at most 2000 × 5 ms, about 10 seconds, for the loose scan to start.
ScannerOutput waits_for_loose(const Folders&) {
  // Gives up after a while so a wrong order fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !g_loose_started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_scanner_saw_loose = g_loose_started.load();
  return {};
}
ScannerOutput announcing_loose(const Folders&, const KnownPaths& known) {
  g_loose_started = true;
  ScannerOutput out;
  // The path tells the test whether any known paths were handed over.
  out.models.push_back(record("l", ModelSource::Loose, 1, known.empty() ? "/empty" : "/known"));
  return out;
}

TEST(LooseAlongside, RunsWhileTheOtherScannersRunAndIsHandedNoPaths) {
  g_loose_started = false;
  g_scanner_saw_loose = false;
  const Scanner scanners[] = {{"waits", waits_for_loose}};
  auto r = run_scan_with(Folders{}, scanners, announcing_loose, true, LooseRun::Alongside);
  // Only true if the loose scan started while this scanner was still waiting, so both ran at once.
  EXPECT_TRUE(g_scanner_saw_loose);
  ASSERT_EQ(r.models.size(), 1u);
  // The waiting scanner returns nothing, so the one record is the loose one.
  EXPECT_EQ(r.models[0].primary_path, "/empty");
}

ScannerOutput throwing_loose(const Folders&, const KnownPaths&) {
  throw std::runtime_error("loose failed");
}

// The exception from the loose scan must reach the caller in both modes, not be lost on another
// thread.
TEST(LooseAlongside, AFailureOfTheLooseScanReachesTheCallerAsWhenRunAfter) {
  const Scanner scanners[] = {{"store", store_scanner}};
  EXPECT_THROW(run_scan_with(Folders{}, scanners, throwing_loose, true, LooseRun::After),
               std::runtime_error);
  EXPECT_THROW(run_scan_with(Folders{}, scanners, throwing_loose, true, LooseRun::Alongside),
               std::runtime_error);
}

}  // namespace
}  // namespace corvane
