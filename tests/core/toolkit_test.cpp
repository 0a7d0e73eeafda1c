/*
 * Tests for the path and text helpers: folder deduplication, modification times, quantization
 * labels read from file names, extension checks that ignore case by Unicode rules, UTF-8 repair
 * and cutting, path comparison, and folders named by environment variables. Each test feeds fixed
 * inputs, some built in a sandbox directory, and checks the exact result.
 */
#include "core/toolkit.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;

// Duplicates are judged by canonical form, so the link L and its target A count once, and
// whichever comes first keeps its spelling. A plain file passes through, and a path that does not
// exist is dropped.
TEST(ExistingFolders, DropsMissingAndRepeatsByCanonicalFormKeepingGivenSpelling) {
  Sandbox sb;
  auto a = sb.dir("A");
  auto l = sb.link("L", a);
  auto f = sb.file("plain.txt");
  auto missing = sb.path("nope");
  EXPECT_EQ(existing_folders({a, l, missing}), (std::vector<fs::path>{a}));
  EXPECT_EQ(existing_folders({l, a}), (std::vector<fs::path>{l}));
  EXPECT_EQ(existing_folders({f}), (std::vector<fs::path>{f}));
  EXPECT_EQ(existing_folders({a / ".", a}), (std::vector<fs::path>{a / "."}));
}

TEST(ModifiedSeconds, DropsFractionsAndClampsPreEpochAndFailures) {
  Sandbox sb;
  auto p = sb.file("t");
  // set_mtime takes seconds and then nanoseconds. 1.9 seconds truncates to 1 rather than rounding
  // to 2.
  test::set_mtime(p, 1, 900'000'000);
  EXPECT_EQ(modified_seconds(stat_path(p)), 1);
  // A time before the epoch clamps to 0, and so does a path that stat cannot read.
  test::set_mtime(p, -5);
  EXPECT_EQ(modified_seconds(stat_path(p)), 0);
  test::set_mtime(p, 1'700'000'000, 5);
  EXPECT_EQ(modified_seconds(stat_path(p)), 1'700'000'000);
  EXPECT_EQ(modified_seconds(stat_path(sb.path("missing"))), 0);
}

TEST(DetectQuantization, TokenTableAndFloatFormats) {
  struct Case {
    const char* text;
    std::optional<std::string> label;
  };
  // Case is ignored but separators must match, so q4-k-m finds nothing. When two tokens appear,
  // the one earlier in the table wins, so Q4_K_S beats Q4_K_M. f16 yields nothing while fp32 is
  // reported as f32.
  const Case cases[] = {
      {"llama-3-8b-instruct.q4_k_m.gguf", "Q4_K_M"},
      {"model-Q8_0.gguf", "Q8_0"},
      {"model-BF16.safetensors", "bf16"},
      {"ggml-model-f32.bin", "f32"},
      {"sd_xl_base_1.0_fp16.safetensors", "fp16"},
      {"model.safetensors", std::nullopt},
      {"model-q4-k-m.gguf", std::nullopt},
      {"x-Q4_K_M-Q4_K_S.gguf", "Q4_K_S"},  // table order, not text order
      {"model-Q4_K_L.gguf", std::nullopt},
      {"model-f16.gguf", std::nullopt},
      {"model-IQ4_XS.gguf", std::nullopt},
      {"model-fp32.bin", "f32"},
      {"Q4_\xC5\xBF", std::nullopt},     // long s upper-cases to S but the token needs K
      {"q4_k_\xC5\xBF.gguf", "Q4_K_S"},  // full Unicode upper case: long s becomes S
  };
  for (const auto& c : cases) EXPECT_EQ(detect_quantization(c.text), c.label) << c.text;
}

TEST(HasExtension, IgnoresCaseByFullUnicodeRules) {
  EXPECT_TRUE(has_extension("MODEL.GGUF", ".gguf"));
  EXPECT_TRUE(has_extension("m.Gguf", ".gguf"));
  EXPECT_TRUE(has_extension(".gguf", ".gguf"));
  // The extension must end the name. A trailing .part fails, a name made only of the extension
  // matches, and one without the dot does not.
  EXPECT_FALSE(has_extension("model.gguf.part", ".gguf"));
  EXPECT_FALSE(has_extension("gguf", ".gguf"));
}

TEST(PathText, ReplacesInvalidUtf8) {
  EXPECT_EQ(path_text(std::string_view("ok-\xC3\xA9")), "ok-\xC3\xA9");
  EXPECT_EQ(path_text(std::string_view("a\xFF"
                                       "b")),
            "a\xEF\xBF\xBD"
            "b");
  // A broken three-byte sequence is one replacement, then the next byte stands alone.
  EXPECT_EQ(path_text(std::string_view("\xE2\x82"
                                       "A")),
            "\xEF\xBF\xBD"
            "A");
  // This three-byte input becomes three separate replacements, unlike the broken prefix above,
  // which folds into one.
  EXPECT_EQ(path_text(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Cuts, NeverSplitACharacter) {
  const std::string s = "abcdefg\xC3\xA9xyz";  // é spans bytes 7-8
  // A cut at 8 bytes would split the two-byte character at 7-8, so the character is dropped, while
  // 9 keeps it whole. From the end, 4 bytes would start mid-character, so only xyz comes back.
  EXPECT_EQ(utf8_prefix(s, 8), "abcdefg");
  EXPECT_EQ(utf8_prefix(s, 9), "abcdefg\xC3\xA9");
  EXPECT_EQ(utf8_suffix(s, 4), "xyz");
  EXPECT_EQ(utf8_suffix(s, 5), "\xC3\xA9xyz");
}

TEST(SamePath, ComparesComponents) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
  // A relative path never equals an absolute one. path_starts_with compares whole components, so
  // /a/bc does not start with /a/b.
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
}

// An unset, empty or missing value gives nothing, while an existing plain file is returned as is.
TEST(EnvFolder, NeedsASetNonEmptyExistingPath) {
  Sandbox sb;
  sb.set_env("CORVANE_TEST_DIR", std::nullopt);
  EXPECT_EQ(env_folder("CORVANE_TEST_DIR"), std::nullopt);
  sb.set_env("CORVANE_TEST_DIR", "");
  EXPECT_EQ(env_folder("CORVANE_TEST_DIR"), std::nullopt);
  sb.set_env("CORVANE_TEST_DIR", sb.path("missing").string());
  EXPECT_EQ(env_folder("CORVANE_TEST_DIR"), std::nullopt);
  auto f = sb.file("a-file");
  sb.set_env("CORVANE_TEST_DIR", f.string());
  EXPECT_EQ(env_folder("CORVANE_TEST_DIR"), f);
}

}  // namespace
}  // namespace corvane
