/*
 * Checks how scan_whisper finds Whisper model files under a sandbox home and turns each into a
 * model record. Files are created with `sparse` at a given size, which is all the scanner looks at
 * beyond the name. The tests fix the display name built from a file name, the record's fields,
 * which file names and sizes count, which folders are searched and in what order, and how links
 * and repeated names are treated.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(WhisperScanner, DisplayNames) {
  struct Case {
    const char* file;
    const char* shown;
  };
  // Each name loses a "ggml-" prefix and a ".bin" suffix, repeatedly as the doubled case shows,
  // then is split on '-' with each part capitalised; ".pt" stays in the name and 'ß' upper-cases
  // to "SS".
  const Case cases[] = {
      {"ggml-large-turbo.bin", "Whisper Large Turbo"},
      {"ggml-base.en.bin", "Whisper Base.en"},
      {"medium.pt", "Whisper Medium.pt"},
      {"ggml-small-q5_1.bin", "Whisper Small Q5_1"},
      {"ggml-.bin", "Whisper "},
      {"ggml-large--turbo.bin", "Whisper Large  Turbo"},
      {"ggml-ggml-tiny.bin.bin", "Whisper Tiny"},
      {"ggml-large-v3-.bin", "Whisper Large V3 "},
      {"ggml-ßmall.bin", "Whisper SSmall"},
      {"-x.pt", "Whisper  X.pt"},
  };
  Sandbox s;
  // 1,000,000 bytes is the smallest size that counts, so every case is found.
  for (const auto& c : cases) s.sparse(std::string(".cache/whisper/") + c.file, 1'000'000);
  auto out = scan_whisper(sandbox_folders(s));
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), std::size(cases));
  for (const auto& c : cases) {
    // Record ids are "whisper-" followed by the file name as it stands.
    const auto* m = find_id(out.models, std::string("whisper-") + c.file);
    ASSERT_NE(m, nullptr) << c.file;
    EXPECT_EQ(m->name, c.shown) << c.file;
  }
}

TEST(WhisperScanner, RecordFields) {
  Sandbox s;
  auto path = s.sparse(".cache/whisper/ggml-model-q8_0.bin", 2'000'000);
  test::set_mtime(path, 1'600'000'000);
  auto out = scan_whisper(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  EXPECT_EQ(m.id, "whisper-ggml-model-q8_0.bin");
  EXPECT_EQ(m.source, ModelSource::Whisper);
  EXPECT_EQ(m.size_bytes, 2'000'000u);
  EXPECT_EQ(m.primary_path, path.string());
  EXPECT_EQ(m.last_modified, 1'600'000'000);
  EXPECT_EQ(m.quantization, std::nullopt);  // names are not read for a quantisation
  EXPECT_EQ(m.description, "Local Whisper transcription model");
}

TEST(WhisperScanner, NameRulesAreExactBytes) {
  Sandbox s;
  for (const char* name : {"ggml-base.bin", "large.pt", "GGML-base.bin", "model.PT", "ggml-x.BIN",
                           "ggml-base.bin.part", "tiny.pth", "base.en.gguf"})
    s.sparse(std::string(".cache/whisper/") + name, 1'000'000);
  EXPECT_EQ(sorted_ids(scan_whisper(sandbox_folders(s)).models),
            (Ids{"whisper-ggml-base.bin", "whisper-large.pt"}));
}

TEST(WhisperScanner, SizeThresholdIsOneDecimalMegabyte) {
  Sandbox s;
  s.sparse(".cache/whisper/ggml-tiny.bin", 999'999);
  s.sparse(".cache/whisper/ggml-base.bin", 1'000'000);
  EXPECT_EQ(sorted_ids(scan_whisper(sandbox_folders(s)).models), Ids{"whisper-ggml-base.bin"});
}

TEST(WhisperScanner, LooksInAllFourFoldersToAnyDepth) {
  Sandbox s;
  Folders folders = sandbox_folders(s);
  // The configuration folder is moved away from the home, so `.config/whisper` is no longer
  // searched and `whisper/` never was.
  folders.config = s.root() / "config";
  s.sparse(".cache/whisper/sub/deeper/large-v3.pt", 1'000'000);
  s.sparse(".local/share/whisper/ggml-a.bin", 1'000'000);
  s.sparse("whisper.cpp/models/ggml-b.bin", 1'000'000);
  s.sparse("../config/whisper/ggml-c.bin", 1'000'000);
  s.sparse(".config/whisper/ggml-not-the-config-folder.bin", 1'000'000);
  s.sparse("whisper/ggml-d.bin", 1'000'000);
  auto out = scan_whisper(folders);
  // Records come out in folder order, and the first file is found two levels down.
  EXPECT_EQ(out.models.size(), 4u);
  EXPECT_EQ(out.models[0].id, "whisper-large-v3.pt");
  EXPECT_EQ(out.models[1].id, "whisper-ggml-a.bin");
  EXPECT_EQ(out.models[2].id, "whisper-ggml-b.bin");
  EXPECT_EQ(out.models[3].id, "whisper-ggml-c.bin");
}

TEST(WhisperScanner, LinksAreNotReportedAndALinkedFolderIsScannedOnce) {
  Sandbox s;
  auto real = s.sparse("elsewhere/ggml-base.bin", 1'000'000);
  // A linked file is skipped even though its target would qualify.
  s.link(".cache/whisper/ggml-base.bin", real);
  s.sparse("whisper.cpp/models/ggml-small.bin", 1'000'000);
  // The configuration folder's whisper is the same folder as whisper.cpp/models.
  s.link(".config/whisper", s.path("whisper.cpp/models"));
  auto out = scan_whisper(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].id, "whisper-ggml-small.bin");
  EXPECT_EQ(out.models[0].primary_path, s.path("whisper.cpp/models/ggml-small.bin").string());
}

TEST(WhisperScanner, SameNameInTwoFoldersGivesTwoRecords) {
  Sandbox s;
  s.sparse(".cache/whisper/ggml-base.bin", 1'000'000);
  s.sparse(".local/share/whisper/ggml-base.bin", 1'000'000);
  // Ids are not made unique, so both files keep the same id.
  EXPECT_EQ(sorted_ids(scan_whisper(sandbox_folders(s)).models),
            (Ids{"whisper-ggml-base.bin", "whisper-ggml-base.bin"}));
}

}  // namespace
}  // namespace corvane
