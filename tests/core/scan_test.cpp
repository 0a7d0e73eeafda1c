/*
 * Tests for run_scan_with, which takes one Folders value and an array of named scanners and merges
 * their records and errors in array order. Given a flag, it also runs a loose scanner that
 * receives the paths already found. It renames repeated ids with ~N suffixes, fingerprints large
 * records that share a size, and totals bytes per source. The scanners here are plain functions
 * that return fixed records, and some read globals that a test sets before it scans. The last test
 * pins partial_hash itself, which the fingerprint step relies on.
 */
#include "core/scan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;

// Builds a record whose name equals its id. Its default path is the one entry that loose_scanner
// is expected to see as known in the merge test.
ModelEntry entry(const std::string& id, ModelSource source, std::uint64_t size,
                 const std::string& path = "/nowhere") {
  return new_model_entry(id, id, source, size, path, 0, std::nullopt, std::nullopt);
}

// Scanners for the engine tests; the paths they report are set per test.
std::string g_path_a, g_path_b, g_path_c;

ScannerOutput scanner_one(const Folders&) {
  ScannerOutput out;
  out.models.push_back(entry("x", ModelSource::Ollama, 1));
  out.errors.push_back("first error");
  return out;
}
// Throws instead of returning. The engine must catch this, put kScannerCrashed in the error list
// at this scanner's place and still keep the other scanners' output.
ScannerOutput scanner_crash(const Folders&) {
  throw std::runtime_error("boom");
}
ScannerOutput scanner_two(const Folders&) {
  ScannerOutput out;
  out.models.push_back(entry("x", ModelSource::Custom, 2));
  out.models.push_back(entry("x", ModelSource::Custom, 3));
  out.errors.push_back("third error");
  return out;
}
// Five records shaped for the fingerprint rule. a and b share 60,000,000 bytes, but b's path is a
// folder. c's size is unique. d and e share 40,000,000 bytes and a real file, but they fall below
// the 50,000,000-byte floor.
ScannerOutput scanner_dupes(const Folders&) {
  ScannerOutput out;
  out.models.push_back(entry("a", ModelSource::ComfyUi, 60'000'000, g_path_a));
  out.models.push_back(entry("b", ModelSource::ComfyUi, 60'000'000, g_path_b));
  out.models.push_back(entry("c", ModelSource::ComfyUi, 70'000'000, g_path_c));
  out.models.push_back(entry("d", ModelSource::ComfyUi, 40'000'000, g_path_a));
  out.models.push_back(entry("e", ModelSource::ComfyUi, 40'000'000, g_path_a));
  return out;
}
KnownPaths g_seen_known;
// Used as the loose scanner. It copies the known paths it was handed into a global, so the test
// can check that paths from earlier scanners reach it.
ScannerOutput loose_scanner(const Folders&, const KnownPaths& known) {
  g_seen_known = known;
  ScannerOutput out;
  out.models.push_back(entry("x", ModelSource::Loose, 4));
  return out;
}

// The crash sits in the middle, and all four records carry id x. Their paths are equal, so the
// suffixes follow merge order: x, x~1, x~2, then x~3 for the loose record, which comes last. Sizes
// 1+2+3+4 give 10 total bytes, and the crash still adds its error in second place.
TEST(RunScan, MergesInOrderContainsACrashAndMakesIdsUnique) {
  const Scanner scanners[] = {{"one", scanner_one}, {"crash", scanner_crash}, {"two", scanner_two}};
  auto r = run_scan_with(Folders{}, scanners, loose_scanner, true);
  ASSERT_EQ(r.models.size(), 4u);
  EXPECT_EQ(r.models[0].id, "x");
  EXPECT_EQ(r.models[1].id, "x~1");
  EXPECT_EQ(r.models[2].id, "x~2");
  EXPECT_EQ(r.models[3].id, "x~3");
  EXPECT_EQ(r.models[3].source, ModelSource::Loose);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"first error", kScannerCrashed, "third error"}));
  EXPECT_EQ(r.summary.total_bytes, 1u + 2 + 3 + 4);
  EXPECT_EQ(r.summary.bytes(ModelSource::Loose), 4u);
  // The three earlier records all use /nowhere, and the known set must equal exactly that one
  // entry.
  EXPECT_EQ(g_seen_known, (KnownPaths{"/nowhere"}));
}

ScannerOutput scanner_alike(const Folders&) {
  ScannerOutput out;
  for (const char* path : {"/m/c.gguf", "/m/a.gguf", "/m/b.gguf"})
    out.models.push_back(entry("y", ModelSource::Custom, 5, path));
  out.models.push_back(entry("z", ModelSource::Custom, 5, "/m/z.gguf"));
  return out;
}

// The suffixes of records named alike follow their paths, not the order a
// walk met them in: the same files keep their ids from scan to scan.
TEST(RunScan, RepeatedIdsAreSuffixedInPathOrder) {
  const Scanner scanners[] = {{"alike", scanner_alike}};
  auto r = run_scan_with(Folders{}, scanners, nullptr, false);
  ASSERT_EQ(r.models.size(), 4u);
  EXPECT_EQ(r.models[0].primary_path, "/m/c.gguf");
  // The y records arrive as c, a, b. After sorting by path, a.gguf keeps y, b.gguf gets y~1 and
  // c.gguf gets y~2, while the output list keeps the scanner's order.
  EXPECT_EQ(r.models[0].id, "y~2");
  EXPECT_EQ(r.models[1].id, "y");
  EXPECT_EQ(r.models[2].id, "y~1");
  EXPECT_EQ(r.models[3].id, "z");
}

TEST(RunScan, LooseScannerRunsOnlyWhenAsked) {
  const Scanner scanners[] = {{"one", scanner_one}};
  // The loose scanner is supplied but the flag is false, so only scanner_one's record comes back.
  auto r = run_scan_with(Folders{}, scanners, loose_scanner, false);
  ASSERT_EQ(r.models.size(), 1u);
  EXPECT_EQ(r.models[0].source, ModelSource::Ollama);
}

// Each reports the home folder it was handed as a record's path.
ScannerOutput reports_home(const Folders& folders) {
  ScannerOutput out;
  // Dereferences home, so every test that uses this scanner must set folders.home first.
  out.models.push_back(entry("h", ModelSource::Ollama, 1, folders.home->string()));
  return out;
}
ScannerOutput loose_reports_home(const Folders& folders, const KnownPaths&) {
  ScannerOutput out;
  out.models.push_back(entry("l", ModelSource::Loose, 1, folders.home->string() + "/loose"));
  return out;
}

TEST(RunScan, HandsEveryScannerTheSameFolders) {
  Folders folders;
  folders.home = "/given/home";
  const Scanner scanners[] = {{"one", reports_home}, {"two", reports_home}};
  // Both loose modes must give the same three records in the same order: the two scanners' records
  // first and the loose record last.
  for (auto when : {LooseRun::After, LooseRun::Alongside}) {
    auto r = run_scan_with(folders, scanners, loose_reports_home, true, when);
    ASSERT_EQ(r.models.size(), 3u);
    EXPECT_EQ(r.models[0].primary_path, "/given/home");
    EXPECT_EQ(r.models[1].primary_path, "/given/home");
    EXPECT_EQ(r.models[2].primary_path, "/given/home/loose");
  }
}

TEST(RunScan, FingerprintsOnlyLargeRecordsThatShareTheirSize) {
  Sandbox sb;
  // a.bin holds only 100 bytes on disk. The rule uses the record's 60,000,000, so it still
  // qualifies, and only its real bytes are hashed.
  g_path_a = sb.file("a.bin", std::string(100, 'a')).string();
  g_path_b = sb.dir("b-is-a-folder").string();
  g_path_c = sb.file("c.bin", "c").string();
  const Scanner scanners[] = {{"dupes", scanner_dupes}};
  auto r = run_scan_with(Folders{}, scanners, nullptr, false);
  ASSERT_EQ(r.models.size(), 5u);
  ASSERT_TRUE(r.models[0].partial_hash.has_value());
  EXPECT_EQ(r.models[0].partial_hash, partial_hash(g_path_a));
  EXPECT_EQ(r.models[1].partial_hash, std::nullopt);  // a folder
  EXPECT_EQ(r.models[2].partial_hash, std::nullopt);  // size not shared
  EXPECT_EQ(r.models[3].partial_hash, std::nullopt);  // below 50,000,000 bytes
  EXPECT_EQ(r.models[4].partial_hash, std::nullopt);
}

// The three fixed digests pin partial_hash to 64-bit FNV-1a, written as 16 hex digits.
TEST(PartialHash, Fnv1aOverAtMostTheFirst64KiB) {
  Sandbox sb;
  EXPECT_EQ(partial_hash(sb.file("empty").string()), "cbf29ce484222325");
  EXPECT_EQ(partial_hash(sb.file("a", "a").string()), "af63dc4c8601ec8c");
  EXPECT_EQ(partial_hash(sb.file("foobar", "foobar").string()), "85944171f73967e8");
  // Bytes after the first 65,536 do not count.
  std::string head(65536, 'z');
  auto h1 = partial_hash(sb.file("long1", head + "tail-one").string());
  auto h2 = partial_hash(sb.file("long2", head + "another tail").string());
  EXPECT_EQ(h1, h2);
  // A file of exactly 65,536 bytes hashes like the longer ones, and one byte fewer changes the
  // hash, so the cut falls exactly at 65,536.
  EXPECT_EQ(h1, partial_hash(sb.file("exact", head).string()));
  EXPECT_NE(h1, partial_hash(sb.file("short", head.substr(1)).string()));
  // A folder or a missing path gives no hash rather than an error.
  EXPECT_EQ(partial_hash(sb.dir("folder").string()), std::nullopt);
  EXPECT_EQ(partial_hash(sb.path("missing").string()), std::nullopt);
}

}  // namespace
}  // namespace corvane
