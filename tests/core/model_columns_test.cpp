/*
 * Tests the column form of model records: to_columns turns a list of records into one JSON object
 * with one array per field, each holding every record's value in record order, and from_columns
 * and columns_length read that form back. some_records builds four records that cover absent
 * values, the largest 64-bit size, a negative time, a path that is not UTF-8 and a record whose
 * only path is not its primary one. The tests check the exact text, that columns made from records
 * and from their JSON list agree and turn back into that list, and that malformed column objects
 * give no length and no records.
 */
#include "core/model_columns.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::vector<ModelEntry> some_records() {
  auto plain = new_model_entry("loose-x", "x.gguf", ModelSource::Loose, 12, "/h/x.gguf", 7,
                               std::nullopt, std::nullopt);
  ModelEntry full;
  full.id = "ollama-a-b";
  full.name = "a:b";
  full.source = ModelSource::Ollama;
  // The largest 64-bit value, to show sizes pass through the columns without loss.
  full.size_bytes = 18446744073709551615ULL;
  full.reclaimable_bytes = 5;
  full.primary_path = "/p";
  full.all_paths = {"/p", "/q"};
  full.last_modified = -1;
  full.delete_risk = DeleteRisk::Risky;
  full.quantization = "Q4_K_M";
  // Non-ASCII text, which must come through unchanged, unlike the invalid path below.
  full.description = "Shares 1 layer — ok";
  full.is_large = true;
  full.partial_hash = "00000000000000ff";
  full.disk_bytes = 4096;
  full.last_used = 1'700'000'000;
  full.used_by = {{"link", "/l/x", "x"}};
  // A path that is not UTF-8, the record's only one, and another whose only
  // path is not its primary path.
  auto odd = new_model_entry("custom-odd", "odd", ModelSource::Custom, 3, "/h/\xff.bin", 9,
                             std::nullopt, std::nullopt);
  auto elsewhere = new_model_entry("custom-e", "e", ModelSource::Custom, 4, "/h/e", 10,
                                   std::nullopt, std::nullopt);
  // With a list that differs from the primary path, this record's allPaths column keeps the list,
  // while plain and odd, whose list is just their primary path, get null there.
  elsewhere.all_paths = {"/h/other"};
  return {plain, full, odd, elsewhere};
}

TEST(ModelColumns, EachFieldOnceWithEveryRecordsValueInOrder) {
  // The 0xff byte of the odd path comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(
      dump_compact(to_columns(some_records())),
      R"({"id":["loose-x","ollama-a-b","custom-odd","custom-e"],"name":["x.gguf","a:b","odd","e"],)"
      R"("source":["Loose","Ollama","Custom","Custom"],)"
      R"("sizeBytes":[12,18446744073709551615,3,4],"reclaimableBytes":[12,5,3,4],)"
      R"("primaryPath":["/h/x.gguf","/p",")"
      "/h/\xef\xbf\xbd.bin"
      R"(","/h/e"],)"
      R"("allPaths":[null,["/p","/q"],null,["/h/other"]],"lastModified":[7,-1,9,10],)"
      R"("deleteRisk":["Safe","Risky","Safe","Safe"],"quantization":[null,"Q4_K_M",null,null],)"
      R"("description":[null,"Shares 1 layer — ok",null,null],"isLarge":[false,true,false,false],)"
      R"("partialHash":[null,"00000000000000ff",null,null],"diskBytes":[0,4096,0,0],)"
      R"("lastUsed":[null,1700000000,null,null],)"
      R"("usedBy":[[],[{"kind":"link","path":"/l/x","name":"x"}],[],[]]})");
  // With no records every field still has its key and an empty array, so the keys never depend on
  // the record count.
  EXPECT_EQ(dump_compact(to_columns(std::vector<ModelEntry>{})),
            R"({"id":[],"name":[],"source":[],"sizeBytes":[],"reclaimableBytes":[],)"
            R"("primaryPath":[],"allPaths":[],"lastModified":[],"deleteRisk":[],)"
            R"("quantization":[],"description":[],"isLarge":[],"partialHash":[],)"
            R"("diskBytes":[],"lastUsed":[],"usedBy":[]})");
}

TEST(ModelColumns, TheListAndTheColumnsTurnIntoEachOther) {
  const auto records = some_records();
  ojson list = ojson::array();
  for (const auto& e : records) list.push_back(to_json(e));
  const ojson columns = to_columns(records);
  // Made from the records' JSON form, the same columns (a kept answer is that form).
  EXPECT_EQ(dump_compact(to_columns(list)), dump_compact(columns));
  auto back = from_columns(columns);
  ASSERT_TRUE(back);
  // The JSON of a path that is not UTF-8 reads the same either way.
  EXPECT_EQ(dump_compact(*back), dump_compact(list));
  // The length is the shared length of the arrays, one per record.
  EXPECT_EQ(columns_length(columns), 4u);
}

TEST(ModelColumns, ColumnsOfUnequalLengthsOrMissingFieldsAreNoRecords) {
  ojson columns = to_columns(some_records());
  ojson short_one = columns;
  // Dropping one name leaves that column at 3 entries against 4 in the others.
  short_one["name"].erase(0);
  ojson missing = columns;
  missing.erase("usedBy");
  ojson not_list = columns;
  not_list["id"] = "x";
  // Each bad form, including null and a bare array, must give neither a length nor records.
  for (const ojson& bad : {short_one, missing, not_list, ojson(nullptr), ojson::array()}) {
    EXPECT_FALSE(columns_length(bad)) << dump_compact(bad);
    EXPECT_FALSE(from_columns(bad)) << dump_compact(bad);
  }
}

}  // namespace
}  // namespace corvane
