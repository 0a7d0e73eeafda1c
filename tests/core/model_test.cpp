/*
 * Tests the JSON written for model records, scan results and summaries, the defaults and size rule
 * of new_model_entry, and how summarize and settle_shared_files count bytes. The expected strings
 * fix the key order and show that absent optional values are written as null. The shared-file test
 * runs settle_shared_files over records that list the same files, keyed by device and inode, and
 * checks that a later record loses those files' bytes and gains a description, and that summarize
 * then totals the settled values.
 */
#include "core/model.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// new_model_entry with no optional values: reclaimable bytes equal the size, allPaths holds just
// the primary path, risk is Safe, disk bytes are 0 and usedBy is empty.
TEST(ModelJson, RecordWithAbsentValuesWritesNullsInDeclaredOrder) {
  auto e = new_model_entry("loose-x", "x.gguf", ModelSource::Loose, 12, "/h/x.gguf", 7,
                           std::nullopt, std::nullopt);
  EXPECT_EQ(dump_compact(to_json(e)),
            R"({"id":"loose-x","name":"x.gguf","source":"Loose","sizeBytes":12,)"
            R"("reclaimableBytes":12,"primaryPath":"/h/x.gguf","allPaths":["/h/x.gguf"],)"
            R"("lastModified":7,"deleteRisk":"Safe","quantization":null,"description":null,)"
            R"("isLarge":false,"partialHash":null,"diskBytes":0,"lastUsed":null,"usedBy":[]})");
}

TEST(ModelJson, FullRecordAndResult) {
  ModelEntry e;
  e.id = "ollama-a-b";
  e.name = "a:b";
  e.source = ModelSource::Ollama;
  e.size_bytes = 18446744073709551615ULL;
  e.reclaimable_bytes = 5;
  e.primary_path = "/p";
  e.all_paths = {"/p", "/q"};
  e.last_modified = -1;
  e.delete_risk = DeleteRisk::Risky;
  e.quantization = "Q4_K_M";
  e.description = "Shares 1 layer — ok";
  e.is_large = true;
  e.partial_hash = "00000000000000ff";
  e.disk_bytes = 4096;
  e.last_used = 1'700'000'000;
  // The second use sets its last field to false and so gets a "breaks":false key, which the first,
  // left unset, does not.
  e.used_by = {{"link", "/l/x", "x"}, {"link", "/l/y", "y", false}};
  // The summary sums reclaimable bytes, not sizes: ollamaBytes and totalBytes are 5 while
  // totalDiskBytes takes disk_bytes, 4096. The last member, empty here, adds no key.
  ScanResult r{{e}, summarize({e}), {"oops"}, {}};
  EXPECT_EQ(
      dump_compact(to_json(r)),
      R"({"models":[{"id":"ollama-a-b","name":"a:b","source":"Ollama",)"
      R"("sizeBytes":18446744073709551615,"reclaimableBytes":5,"primaryPath":"/p",)"
      R"("allPaths":["/p","/q"],"lastModified":-1,"deleteRisk":"Risky",)"
      R"("quantization":"Q4_K_M","description":"Shares 1 layer — ok","isLarge":true,)"
      R"("partialHash":"00000000000000ff","diskBytes":4096,"lastUsed":1700000000,)"
      R"("usedBy":[{"kind":"link","path":"/l/x","name":"x"},)"
      R"({"kind":"link","path":"/l/y","name":"y","breaks":false}]}],)"
      R"("summary":{"ollamaBytes":5,"lmStudioBytes":0,)"
      R"("huggingFaceBytes":0,"looseBytes":0,"whisperBytes":0,"comfyUiBytes":0,)"
      R"("codingCacheBytes":0,"customBytes":0,"totalBytes":5,"totalDiskBytes":4096,)"
      R"("llamaCppBytes":0,"hfDatasetsBytes":0,"torchHubBytes":0,"sdWebUiBytes":0,"invokeAiBytes":0,"gpt4AllBytes":0,"janBytes":0,"textGenWebUiBytes":0,)"
      R"("pythonEnvBytes":0,"toolCacheBytes":0,"sandboxedBytes":0},)"
      R"("errors":["oops"]})");
}

// 10,000,000,000 bytes exactly is not large; one byte more is.
TEST(ModelEntryRules, IsLargeOnlyAboveTenDecimalGigabytes) {
  struct Case {
    std::uint64_t size;
    bool large;
  };
  for (auto [size, large] :
       {Case{10'000'000'000ULL, false}, Case{10'000'000'001ULL, true}, Case{0, false}}) {
    auto e = new_model_entry("i", "n", ModelSource::Custom, size, "/p", 0, {}, {});
    EXPECT_EQ(e.is_large, large) << size;
    EXPECT_EQ(e.reclaimable_bytes, size);
  }
}

TEST(Summarize, SumsReclaimableBytesPerSourceAndInTotal) {
  std::vector<ModelEntry> models;
  // Values 0 to 7 map to Ollama through Custom in that order, as the checks below show.
  for (int s = 0; s < kSourceCount; ++s) {
    auto e = new_model_entry("i", "n", static_cast<ModelSource>(s), 1000 + s, "/p", 0, {}, {});
    e.reclaimable_bytes = 10 + s;
    models.push_back(e);
  }
  auto sum = summarize(models);
  EXPECT_EQ(sum.bytes(ModelSource::Ollama), 10u);
  EXPECT_EQ(sum.bytes(ModelSource::LmStudio), 11u);
  EXPECT_EQ(sum.bytes(ModelSource::HuggingFace), 12u);
  EXPECT_EQ(sum.bytes(ModelSource::Loose), 13u);
  EXPECT_EQ(sum.bytes(ModelSource::Whisper), 14u);
  EXPECT_EQ(sum.bytes(ModelSource::ComfyUi), 15u);
  EXPECT_EQ(sum.bytes(ModelSource::CodingCache), 16u);
  EXPECT_EQ(sum.bytes(ModelSource::Custom), 17u);
  EXPECT_EQ(sum.total_bytes, 10u + 11 + 12 + 13 + 14 + 15 + 16 + 17);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Builds a Custom record named and identified by name with primary path "/name", its disk bytes
// and shared files set directly.
ModelEntry shared_record(std::string name, std::uint64_t size, std::uint64_t disk,
                         std::vector<SharedFile> files,
                         std::optional<std::string> description = std::nullopt) {
  auto e = new_model_entry(name, name, ModelSource::Custom, size, "/" + name, 0, {}, description);
  e.disk_bytes = disk;
  e.shared_files = std::move(files);
  return e;
}

TEST(SettleSharedFiles, LaterRecordsKeepTheSizeButNotTheReclaimableData) {
  // Fields are device, inode, bytes, disk bytes and a flag: x and y are different inodes on device
  // 1, z has x's inode on device 2.
  const SharedFile x{1, 10, 100, 4096, true}, y{1, 11, 30, 4096, true}, z{2, 10, 7, 0, false};
  struct Expect {
    std::uint64_t reclaimable, disk;
    std::optional<std::string> description;
  };
  struct Case {
    const char* what;
    std::vector<ModelEntry> records;
    std::vector<Expect> expected;
  };
  // Ending added to every description of a record that loses shared bytes.
  const std::string kept = " \u2014 shared data is kept";
  const Case cases[] = {
      {"nothing shared",
       {shared_record("a", 100, 4096, {x}), shared_record("b", 30, 4096, {y})},
       {{100, 4096, {}}, {30, 4096, {}}}},
      {"one file in two records",
       {shared_record("a", 100, 4096, {x}), shared_record("b", 100, 4096, {x}, "Old text")},
       {{100, 4096, {}}, {0, 0, "Old text; Shares 1 file with a by hard link" + kept}}},
      {"the same inode number on another device is another file",
       {shared_record("a", 100, 4096, {x}), shared_record("b", 7, 0, {z})},
       {{100, 4096, {}}, {7, 0, {}}}},
      {"files of two earlier records, one reached by the same name",
       {shared_record("a", 100, 4096, {x}), shared_record("b", 7, 0, {z}),
        shared_record("c", 200, 12288, {x, z, y})},
       {{100, 4096, {}},
        {7, 0, {}},
        {93, 8192, "Shares 2 files with a and 1 other record" + kept}}},
      {"one file listed twice in the same record stays",
       {shared_record("a", 100, 4096, {x, x})},
       {{100, 4096, {}}}},
  };
  // Each case is copied, since settle_shared_files changes the records in place and cases is
  // const.
  for (auto c : cases) {
    // In the third case c shares x with a and z with b, so 200 − 100 − 7 = 93 reclaimable and
    // 12288 − 4096 − 0 = 8192 on disk; a record's existing description is kept before "; ".
    settle_shared_files(c.records);
    ASSERT_EQ(c.records.size(), c.expected.size()) << c.what;
    std::uint64_t total = 0, total_disk = 0;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const auto& r = c.records[i];
      const auto& e = c.expected[i];
      EXPECT_EQ(r.reclaimable_bytes, e.reclaimable) << c.what << " " << r.name;
      EXPECT_EQ(r.disk_bytes, e.disk) << c.what << " " << r.name;
      EXPECT_EQ(r.description, e.description) << c.what << " " << r.name;
      total += e.reclaimable;
      total_disk += e.disk;
    }
    // summarize must agree with the settled values, so its totals count each shared file once.
    const ScanSummary summary = summarize(c.records);
    EXPECT_EQ(summary.total_bytes, total) << c.what;
    EXPECT_EQ(summary.total_disk_bytes, total_disk) << c.what;
  }
}

}  // namespace
}  // namespace corvane
