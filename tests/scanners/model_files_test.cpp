/*
 * Tests walk_model_files and folder_usage. walk_model_files walks a root and passes each file that
 * fits a ModelFileRules (extension match, minimum size, hidden rule, whether a root that is a file
 * counts) to a callback. The callback may return a record for ScannerOutput or nullopt to drop the
 * file. The helper walked() builds each record with the file's relative path as its id, so
 * sorted_ids returns the relative paths of what was handed over, and it also checks that the walk
 * reported no errors.
 */
#include "scanners/model_files.hpp"

#include <gtest/gtest.h>

#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// Every rule set here matches on this single extension.
constexpr std::string_view kExtensions[] = {".gguf"};

// The relative paths of the files the walk hands over, sorted.
Ids walked(const fs::path& root, const ModelFileRules& rules) {
  ScannerOutput out;
  walk_model_files(root, rules, out, [](ModelFile&& file) {
    return new_model_entry(std::string(file.relative), file.name, ModelSource::Custom, file.size,
                           file.path, file.modified, std::nullopt, std::nullopt);
  });
  EXPECT_TRUE(out.errors.empty());
  return sorted_ids(out.models);
}

TEST(ModelFiles, HiddenRules) {
  Sandbox s;
  s.sparse("r/a.gguf", 10);
  s.sparse("r/.hidden.gguf", 10);
  s.sparse("r/.folder/in.gguf", 10);
  s.sparse("r/sub/.deep.gguf", 10);
  struct Case {
    HiddenRule rule;
    Ids relative;
  };
  // Kept passes everything. FilesSkipped drops hidden files at any depth but still enters hidden
  // folders. SkippedBelowRoot drops hidden files and hidden folders alike.
  const Case cases[] = {
      {HiddenRule::Kept, {".folder/in.gguf", ".hidden.gguf", "a.gguf", "sub/.deep.gguf"}},
      {HiddenRule::FilesSkipped, {".folder/in.gguf", "a.gguf"}},
      {HiddenRule::SkippedBelowRoot, {"a.gguf"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walked(s.path("r"), {.matches = extension_in(kExtensions), .hidden = c.rule}),
              c.relative)
        << static_cast<int>(c.rule);
}

// Every rule exempts the root folder itself, even when its name is hidden.
TEST(ModelFiles, HiddenRootFolderIsWalkedUnderEveryRule) {
  Sandbox s;
  s.sparse(".r/a.gguf", 10);
  for (auto rule : {HiddenRule::Kept, HiddenRule::FilesSkipped, HiddenRule::SkippedBelowRoot})
    EXPECT_EQ(walked(s.path(".r"), {.matches = extension_in(kExtensions), .hidden = rule}),
              Ids{"a.gguf"});
}

TEST(ModelFiles, RootThatIsAFile) {
  Sandbox s;
  auto file = s.sparse("m.gguf", 10);
  auto hidden = s.sparse(".m.gguf", 10);
  const auto matches = extension_in(kExtensions);
  // When the root is a file, its relative path is the empty string. Setting root_file_counts to
  // false hands over nothing.
  EXPECT_EQ(walked(file, {.matches = matches}), Ids{""});
  EXPECT_EQ(walked(file, {.matches = matches, .root_file_counts = false}), Ids{});
  // A hidden root file is dropped under FilesSkipped but kept under SkippedBelowRoot, which
  // exempts the root.
  EXPECT_EQ(walked(hidden, {.matches = matches, .hidden = HiddenRule::FilesSkipped}), Ids{});
  EXPECT_EQ(walked(hidden, {.matches = matches, .hidden = HiddenRule::SkippedBelowRoot}), Ids{""});
}

TEST(ModelFiles, NameSizeAndRecordFilters) {
  Sandbox s;
  s.sparse("r/small.gguf", 99);
  s.sparse("r/big.GGUF", 100);
  s.sparse("r/other.bin", 100);
  s.sparse("r/skipped.gguf", 100);
  s.link("r/link.gguf", s.path("r/big.GGUF"));
  ScannerOutput out;
  std::vector<ModelFile> seen;
  // With min_bytes 100, the 99-byte file is dropped and the 100-byte one is kept. big.GGUF matches
  // despite its case, and the link is not handed over.
  walk_model_files(s.path("r"), {.matches = extension_in(kExtensions), .min_bytes = 100}, out,
                   [&](ModelFile&& file) -> std::optional<ModelEntry> {
                     seen.push_back(file);
                     if (file.name == "skipped.gguf") return std::nullopt;
                     return new_model_entry(file.name, file.name, ModelSource::Custom, file.size,
                                            file.path, file.modified, std::nullopt, std::nullopt);
                   });
  // The callback sees two files, big.GGUF and skipped.gguf, but returning nullopt keeps
  // skipped.gguf out of the records.
  EXPECT_EQ(sorted_ids(out.models), Ids{"big.GGUF"});
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& file : seen) {
    EXPECT_EQ(file.size, 100u);
    EXPECT_EQ(file.path, s.path("r/" + file.name).string());
  }
}

// Only regular files are summed, so neither link adds to the 1'000 + 2'000 = 3'000 bytes. The
// newest time is a's 1'700'000'100, which beats b's 1'700'000'000 plus its fraction.
TEST(ModelFiles, FolderUsageCountsRegularFilesToAnyDepth) {
  Sandbox s;
  auto a = s.sparse("f/a", 1'000);
  auto b = s.sparse("f/deep/er/b", 2'000);
  test::set_mtime(a, 1'700'000'100);
  test::set_mtime(b, 1'700'000'000, 999'999'999);
  s.link("f/link", a);
  s.link("f/link-to-folder", s.path("f/deep"));
  auto usage = folder_usage(s.path("f"));
  EXPECT_EQ(usage.bytes, 3'000u);
  EXPECT_EQ(usage.newest, 1'700'000'100);
  // A missing folder gives zero bytes and a newest time of 0.
  auto none = folder_usage(s.path("missing"));
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(none.newest, 0);
}

// The text is "stat", the path, then ": " and the reason.
TEST(ModelFiles, StatErrorText) {
  EXPECT_EQ(stat_error_text("/a/b.gguf", "No such file or directory"),
            "stat /a/b.gguf: No such file or directory");
}

}  // namespace
}  // namespace corvane
