/*
 * Tests the LM Studio scanner against a sandboxed home. The tests cover which model folders it
 * scans and in what order, based on the downloadsFolder setting in each settings.json and the two
 * default folders. They also check how it deduplicates a folder named twice, ignores settings that
 * are not strings, picks files by extension, shortens names to three path components, and fills
 * each record's fields. The helpers flatten scanner output into primary paths in scan order or
 * into sorted names.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::sandbox_folders;

// Keeps scan order, unlike names(), so the folder-order test can check the sequence.
std::vector<std::string> paths(const ScannerOutput& out) {
  std::vector<std::string> v;
  for (const auto& m : out.models) v.push_back(m.primary_path);
  return v;
}

std::vector<std::string> names(const ScannerOutput& out) {
  std::vector<std::string> v;
  for (const auto& m : out.models) v.push_back(m.name);
  std::sort(v.begin(), v.end());
  return v;
}

// Splices raw JSON text in as the value, so callers pass an encoded string or any other JSON
// value.
std::string settings_with(const std::string& value_json) {
  return R"({"theme":"dark","downloadsFolder":)" + value_json + "}";
}

// Expected order: .lmstudio's downloads folder (a), its own models folder (b), then the
// .cache/lm-studio downloads folder (d) and its models folder (c). Each settings folder's
// downloadsFolder comes before its default.
TEST(LmStudioScan, DownloadsFolderComesFirstThenTheDefaults) {
  Sandbox sb;
  auto external = sb.root() / "external-drive/models";
  auto a = sb.file((external / "pub/model/a.gguf").string());
  auto b = sb.file(".lmstudio/models/pub/model/b.gguf");
  auto c = sb.file(".cache/lm-studio/models/pub/model/c.gguf");
  auto d = sb.root() / "second/d.gguf";
  sb.file(d.string());
  sb.file(".lmstudio/settings.json", settings_with(nlohmann::json(external.string()).dump()));
  sb.file(".cache/lm-studio/settings.json",
          settings_with(nlohmann::json((sb.root() / "second").string()).dump()));

  auto out = scan_lmstudio(sandbox_folders(sb));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(paths(out), (std::vector<std::string>{a.string(), b.string(), d.string(), c.string()}));
}

TEST(LmStudioScan, DownloadsFolderNamingADefaultFolderIsScannedOnce) {
  Sandbox sb;
  auto models = sb.dir(".lmstudio/models");
  sb.file(".lmstudio/models/p/m/x.gguf");
  auto link = sb.link("models-link", models);
  // The plain path, the path with a trailing slash and a link to it all name the same folder, and
  // each must yield one record.
  for (const auto& target : {models.string(), models.string() + "/", link.string()}) {
    sb.file(".lmstudio/settings.json", settings_with(nlohmann::json(target).dump()));
    auto out = scan_lmstudio(sandbox_folders(sb));
    ASSERT_EQ(out.models.size(), 1u) << target;
    EXPECT_EQ(out.models[0].name, "p/m/x.gguf");
  }
  // Also when the second folder's setting points back at the first folder's models.
  sb.file(".lmstudio/settings.json", "{}");
  sb.file(".cache/lm-studio/settings.json", settings_with(nlohmann::json(models.string()).dump()));
  EXPECT_EQ(scan_lmstudio(sandbox_folders(sb)).models.size(), 1u);
}

TEST(LmStudioScan, SettingsOtherThanAStringAreIgnored) {
  Sandbox sb;
  auto elsewhere = sb.root() / "elsewhere";
  sb.file((elsewhere / "not-scanned.gguf").string());
  sb.file(".lmstudio/models/x.gguf");
  // Built by appending: g++ 12 at -O3 warns falsely on operator+ here.
  const std::string quoted = nlohmann::json(elsewhere.string()).dump();
  std::string in_array = "[";
  in_array.append(quoted).append("]");
  std::string in_object = "{\"path\":";
  in_object.append(quoted).append("}");
  // None of these values is a JSON string: a number, null, an array, an object, a missing key,
  // text that is not JSON, a top-level array, and a string holding a raw 0xff byte. Each must be
  // ignored without an error, leaving only the default folder's x.gguf.
  const std::string contents[] = {
      settings_with("42"),
      settings_with("null"),
      settings_with(in_array),
      settings_with(in_object),
      "{\"other\":1}",
      "not json at all",
      nlohmann::json::array({elsewhere.string()}).dump(),
      "{\"downloadsFolder\":\"\xff\"}",
  };
  for (const auto& text : contents) {
    sb.file(".lmstudio/settings.json", text);
    auto out = scan_lmstudio(sandbox_folders(sb));
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(names(out), std::vector<std::string>{"x.gguf"}) << text;
  }
}

// The extensions gguf, safetensors, bin, ggml and mlx count in any case, and files inside hidden
// folders count. Hidden files, .part files, a bare "gguf", a folder named like a model and a link
// to a model do not.
TEST(LmStudioScan, ModelFilesByExtensionIgnoringCase) {
  Sandbox sb;
  const std::string base = ".lmstudio/models/";
  for (const char* name :
       {"MODEL.GGUF", "a.SafeTensors", "b.bin", "c.ggml", "d.mlx", ".hidden-folder/e.gguf"})
    sb.file(base + name);
  for (const char* name : {"model.gguf.part", ".hidden.gguf", "readme.txt", "gguf"})
    sb.file(base + name);
  sb.dir(base + "folder.gguf");
  sb.link(base + "link.gguf", sb.path(base + "b.bin"));

  auto out = scan_lmstudio(sandbox_folders(sb));
  EXPECT_EQ(names(out), (std::vector<std::string>{".hidden-folder/e.gguf", "MODEL.GGUF",
                                                  "a.SafeTensors", "b.bin", "c.ggml", "d.mlx"}));
}

TEST(LmStudioScan, NamesKeepAtMostThreeComponents) {
  Sandbox sb;
  const std::string base = ".lmstudio/models/";
  for (const char* name :
       {"top.gguf", "pub/two.gguf", "pub/model/three.gguf", "a/b/c/four.gguf", "a/b/d/e/five.gguf"})
    sb.file(base + name);
  EXPECT_EQ(names(scan_lmstudio(sandbox_folders(sb))),
            (std::vector<std::string>{"a/b/c", "a/b/d", "pub/model/three.gguf", "pub/two.gguf",
                                      "top.gguf"}));
}

TEST(LmStudioScan, RecordFields) {
  Sandbox sb;
  auto big = sb.sparse(".lmstudio/models/pub/m/Some Model Q4_K_M.gguf", 12'000'000'000);
  // The fraction of 0.9 s is dropped, so last_modified is the whole second 1'700'000'000.
  test::set_mtime(big, 1'700'000'000, 900'000'000);
  sb.file(".cache/lm-studio/models/other/Some Model Q4_K_M.gguf", "x");
  sb.file(".lmstudio/models/pub/\u00c4rger Model.v2.BF16.safetensors", "xy");

  auto out = scan_lmstudio(sandbox_folders(sb));
  ASSERT_EQ(out.models.size(), 3u);
  const ModelEntry* first = nullptr;
  const ModelEntry* umlaut = nullptr;
  for (const auto& m : out.models) {
    if (m.primary_path == big.string()) first = &m;
    if (m.name == "pub/\u00c4rger Model.v2.BF16.safetensors") umlaut = &m;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "lmstudio-some_model_q4_k_m");
  EXPECT_EQ(first->name, "pub/m/Some Model Q4_K_M.gguf");
  EXPECT_EQ(first->source, ModelSource::LmStudio);
  EXPECT_EQ(first->size_bytes, 12'000'000'000u);
  // A lone file frees its whole size.
  EXPECT_EQ(first->reclaimable_bytes, 12'000'000'000u);
  EXPECT_EQ(first->last_modified, 1'700'000'000);
  EXPECT_EQ(first->quantization, "Q4_K_M");
  EXPECT_EQ(first->description, std::nullopt);
  EXPECT_TRUE(first->is_large);
  // The same stem in another folder gives the same id; the merge makes it unique later.
  EXPECT_EQ(out.models.back().id, "lmstudio-some_model_q4_k_m");
  ASSERT_NE(umlaut, nullptr);
  // The id lowercases "Ä" to "ä", turns the space into "_" and drops only the final extension. The
  // quantization comes back as lowercase "bf16", unlike "Q4_K_M" above.
  EXPECT_EQ(umlaut->id, "lmstudio-\u00e4rger_model.v2.bf16");
  EXPECT_EQ(umlaut->quantization, "bf16");
}

TEST(LmStudioScan, FoldersWithoutModelFilesGiveNothing) {
  Sandbox sb;
  sb.file(".lmstudio/models/pub/model/README.md", "hi");
  sb.file(".lmstudio/models/pub/model/config.json", "{}");
  EXPECT_TRUE(scan_lmstudio(sandbox_folders(sb)).models.empty());
}

}  // namespace
}  // namespace corvane
