/*
 * Runs the command process over a sandbox home with one find for each of five sources and compares
 * its answer with expected records. FiveSources lays out sparse files with distinct modification
 * times. record builds each expected entry with new_model_entry and to_json, so the whole dumped
 * text, key order included, can be compared. The custom folder's model is found only after
 * add_custom_path, and the loose download only with includeLoose true.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/model.hpp"
#include "scanners/scanners.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::run_cmd;
using test::Sandbox;
namespace fs = std::filesystem;

// A fake home with one find for each of five sources.
struct FiveSources {
  Sandbox s;
  fs::path comfy, whisper, project, custom_folder, custom, loose;

  FiveSources() {
    // Sparse files give the stated sizes, up to 12'000'000'000 bytes, without taking disk blocks.
    comfy = s.sparse("ComfyUI/models/checkpoints/Flux Dev.safetensors", 12'000'000'000);
    // Each find gets its own time, from 1'700'000'001 to 1'700'000'005, so a record carrying
    // another find's modified value fails.
    test::set_mtime(comfy, 1'700'000'001);
    whisper = s.sparse(".cache/whisper/ggml-base.en.bin", 147'951'465);
    test::set_mtime(whisper, 1'700'000'002);
    // The cache find is the project folder, not the chat file inside it, and its record points at
    // the folder.
    project = s.path(".claude/projects/my-project");
    test::set_mtime(s.sparse(".claude/projects/my-project/chat.jsonl", 300'000), 1'700'000'003);
    custom_folder = s.root() / "external";
    // The ../ leads out of the folder sparse writes into, so the file lands in root()/external,
    // the folder custom_folder names.
    s.sparse("../external/Model Q4_K_M.gguf", 2'000'000);
    custom = custom_folder / "Model Q4_K_M.gguf";
    test::set_mtime(custom, 1'700'000'004);
    loose = s.sparse("Downloads/llama-3-8b.Q8_0.gguf", 20'000'000);
    test::set_mtime(loose, 1'700'000'005);
  }
};

ojson record(const std::string& id, const std::string& name, ModelSource source, std::uint64_t size,
             const fs::path& path, std::int64_t modified, std::optional<std::string> quantization,
             std::optional<std::string> description) {
  ModelEntry entry = new_model_entry(id, name, source, size, path.string(), modified,
                                     std::move(quantization), std::move(description));
  // Every file was given the same access time as modification time, and
  // nothing of the scan reads them.
  entry.last_used = modified;
  return to_json(entry);
}

TEST(ScanAllProcess, ReportsEverySourceWithExactRecordsAndTotals) {
  FiveSources f;
  // The custom folder is registered by a process of its own before the scan, so the scanning
  // process has to read what that one stored.
  ASSERT_EQ(run_cmd("add_custom_path", ojson{{"path", f.custom_folder.string()}}.dump()).exit_code,
            0);
  auto answer = run_cmd("scan_all", R"({"includeLoose":true})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;

  // The records stand in the order the answer lists them, since the comparison is on dumped text.
  // totalBytes is 12'000'000'000 + 147'951'465 + 300'000 + 2'000'000 + 20'000'000 =
  // 12'170'251'465.
  ojson expected = {
      {"models",
       {
           record("whisper-ggml-base.en.bin", "Whisper Base.en", ModelSource::Whisper, 147'951'465,
                  f.whisper, 1'700'000'002, std::nullopt, "Local Whisper transcription model"),
           record("comfy-flux_dev", "Flux Dev.safetensors", ModelSource::ComfyUi, 12'000'000'000,
                  f.comfy, 1'700'000'001, std::nullopt, "Stable Diffusion checkpoint"),
           record("cache-claudecode-my-project", "Claude Code — Project Memory · my-project",
                  ModelSource::CodingCache, 300'000, f.project, 1'700'000'003, std::nullopt,
                  "Per-project memory and conversation summaries saved by Claude Code. Deleting "
                  "removes AI context for those projects."),
           record("custom-model_q4_k_m-2000000", "Model Q4_K_M.gguf", ModelSource::Custom,
                  2'000'000, f.custom, 1'700'000'004, "Q4_K_M",
                  "Custom folder: " + f.custom_folder.string()),
           record("loose-llama-3-8b.q8_0", "llama-3-8b.Q8_0.gguf", ModelSource::Loose, 20'000'000,
                  f.loose, 1'700'000'005, "Q8_0", std::nullopt),
       }},
      {"summary",
       {{"ollamaBytes", 0},
        {"lmStudioBytes", 0},
        {"huggingFaceBytes", 0},
        {"looseBytes", 20'000'000},
        {"whisperBytes", 147'951'465},
        {"comfyUiBytes", 12'000'000'000},
        {"codingCacheBytes", 300'000},
        {"customBytes", 2'000'000},
        {"totalBytes", 12'170'251'465}}},
      {"errors", ojson::array()},
  };
  // The sparse files take no blocks; the cache's folder takes its own.
  struct stat folder;
  ASSERT_EQ(::stat(f.project.c_str(), &folder), 0);
  // Only the folder has blocks, so its allocated size is both the cache record's diskBytes and the
  // scan's totalDiskBytes.
  expected["models"][2]["diskBytes"] = allocated_bytes(folder);
  expected["summary"]["totalDiskBytes"] = allocated_bytes(folder);
  // These keys are added after totalBytes and totalDiskBytes because the ordered object keeps
  // insertion order, and the dumped text must list them in that order.
  for (const char* other : {"llamaCppBytes", "hfDatasetsBytes", "torchHubBytes", "sdWebUiBytes",
                            "invokeAiBytes", "gpt4AllBytes", "janBytes", "textGenWebUiBytes",
                            "pythonEnvBytes", "toolCacheBytes", "sandboxedBytes"})
    expected["summary"][other] = 0;
  // The folders the scan looked in, as the process saw them.
  expected["placesLooked"] = ojson::array();
  for (const auto& place : places_looked(true)) expected["placesLooked"].push_back(place.native());
  EXPECT_EQ(answer.out, dump_compact(expected));
}

TEST(ScanAllProcess, LooseFilesOnlyWhenAskedFor) {
  FiveSources f;
  auto answer = run_cmd("scan_all", R"({"includeLoose":false})");
  ASSERT_EQ(answer.exit_code, 0) << answer.out;
  auto result = ojson::parse(answer.out);
  std::vector<std::string> ids;
  for (const auto& m : result["models"]) ids.push_back(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-ggml-base.en.bin", "comfy-flux_dev",
                                           "cache-claudecode-my-project"}));
  EXPECT_EQ(result["summary"]["looseBytes"], 0);
  // With loose files left out and no custom folder registered in this sandbox, the total is
  // 12'000'000'000 + 147'951'465 + 300'000 = 12'148'251'465.
  EXPECT_EQ(result["summary"]["totalBytes"], 12'148'251'465);
}

}  // namespace
}  // namespace corvane
