/*
 * Checks the eight other-tool sources: that each has its name and is told apart from Custom by
 * is_other_tool, and that summarize and the summary JSON give each its own total. Sizes 1, 2, 4 up
 * to 128 make every per-source value distinct, so a total counted under the wrong key shows, and
 * with Custom's 1000 the total is 255 + 1000 = 1255. The JSON of an empty summary checks that the
 * other tools' keys follow the first fields in every answer.
 */
#include <gtest/gtest.h>

#include "core/model.hpp"

namespace corvane {
namespace {

TEST(OtherToolsModel, SourceNamesAndSummaryTotals) {
  const std::pair<ModelSource, const char*> sources[] = {
      {ModelSource::LlamaCpp, "LlamaCpp"}, {ModelSource::HfDatasets, "HfDatasets"},
      {ModelSource::TorchHub, "TorchHub"}, {ModelSource::SdWebUi, "SdWebUi"},
      {ModelSource::InvokeAi, "InvokeAi"}, {ModelSource::Gpt4All, "Gpt4All"},
      {ModelSource::Jan, "Jan"},           {ModelSource::TextGenWebUi, "TextGenWebUi"},
  };
  // A source added to the count but not listed here fails this check.
  ASSERT_EQ(std::size(sources), static_cast<std::size_t>(kOtherToolSourceCount));
  std::vector<ModelEntry> models;
  std::uint64_t bytes = 1;
  for (const auto& [source, name] : sources) {
    EXPECT_STREQ(to_string(source), name);
    EXPECT_TRUE(is_other_tool(source));
    models.push_back(new_model_entry("i", "n", source, bytes, "/p", 0, {}, {}));
    bytes *= 2;
  }
  EXPECT_FALSE(is_other_tool(ModelSource::Custom));
  models.push_back(new_model_entry("i", "n", ModelSource::Custom, 1000, "/p", 0, {}, {}));
  const ScanSummary s = summarize(models);
  // 1 + 2 + … + 128 = 255 from the other tools plus 1000 from Custom.
  EXPECT_EQ(s.total_bytes, 1255u);
  EXPECT_EQ(dump_compact(to_json(s)),
            R"({"ollamaBytes":0,"lmStudioBytes":0,"huggingFaceBytes":0,"looseBytes":0,)"
            R"("whisperBytes":0,"comfyUiBytes":0,"codingCacheBytes":0,"customBytes":1000,)"
            R"("totalBytes":1255,"totalDiskBytes":0,"llamaCppBytes":1,"hfDatasetsBytes":2,)"
            R"("torchHubBytes":4,"sdWebUiBytes":8,"invokeAiBytes":16,"gpt4AllBytes":32,)"
            R"("janBytes":64,"textGenWebUiBytes":128,"pythonEnvBytes":0,"toolCacheBytes":0,)"
            R"("sandboxedBytes":0})");
}

// The same fields in every answer, the other tools' after the first ones.
TEST(OtherToolsModel, SummaryWithoutOtherToolsHoldsTheirTotalsAfterTheFirstFields) {
  // An empty summary writes every key too, in the same order as a filled one.
  EXPECT_EQ(
      dump_compact(to_json(ScanSummary{})),
      R"({"ollamaBytes":0,"lmStudioBytes":0,"huggingFaceBytes":0,"looseBytes":0,)"
      R"("whisperBytes":0,"comfyUiBytes":0,"codingCacheBytes":0,"customBytes":0,)"
      R"("totalBytes":0,"totalDiskBytes":0,)"
      R"("llamaCppBytes":0,"hfDatasetsBytes":0,"torchHubBytes":0,"sdWebUiBytes":0,"invokeAiBytes":0,"gpt4AllBytes":0,"janBytes":0,"textGenWebUiBytes":0,)"
      R"("pythonEnvBytes":0,"toolCacheBytes":0,"sandboxedBytes":0})");
}

}  // namespace
}  // namespace corvane
