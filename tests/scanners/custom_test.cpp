/*
 * Checks scan_custom, which reads the folder list stored by save_custom_paths and reports model
 * files of at least 1,000,000 bytes found there. Each id joins a slug of the stem with the byte
 * size, and each description repeats the stored text. The tests pin record fields, how paths that
 * are not valid text are kept and shown, which files qualify, errors for missing folders and link
 * handling. Each test saves its list with store before scanning.
 */
#include <gtest/gtest.h>

#include "core/custom_paths.hpp"
#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// Saves the list the scan reads; a failed save fails the test at this point.
void store(const std::vector<std::string>& paths) {
  ASSERT_TRUE(save_custom_paths(paths));
}

// The file is written through ../ so it lies outside home, at root()/disk/models. Its id is
// custom-my_model-2000000: the slug, then the size.
TEST(CustomScanner, RecordFields) {
  Sandbox s;
  auto folder = s.root() / "disk/models";
  auto path = s.sparse("../disk/models/My Model.safetensors", 2'000'000);
  test::set_mtime(path, 1'690'000'000);
  store({folder.string()});
  auto out = scan_custom(sandbox_folders(s));
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  EXPECT_EQ(m.id, "custom-my_model-2000000");
  EXPECT_EQ(m.name, "My Model.safetensors");
  EXPECT_EQ(m.source, ModelSource::Custom);
  EXPECT_EQ(m.size_bytes, 2'000'000u);
  // primary_path is lexically normalised, so the ../ used when writing is gone.
  EXPECT_EQ(m.primary_path, path.lexically_normal().string());
  EXPECT_EQ(m.last_modified, 1'690'000'000);
  EXPECT_EQ(m.quantization, std::nullopt);
  EXPECT_EQ(m.description, "Custom folder: " + folder.string());
}

// A name that is not UTF-8: the record keeps the path's exact bytes, so that
// acting on it reaches the file; its name, id and JSON carry text.
TEST(CustomScanner, PathsKeepTheirBytesAndAnswerAsText) {
  Sandbox s;
  const auto folder = s.custom_folder("models");
  const auto path = s.sparse("models/caf\xe9 \xff.gguf", 1'000'000);
  auto out = scan_custom(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  // Both invalid bytes come out as the same three-byte sequence in name, id and JSON, while
  // primary_path and all_paths equal the raw path.
  const std::string text = folder.string() + "/caf\xef\xbf\xbd \xef\xbf\xbd.gguf";
  EXPECT_EQ(m.primary_path, path.string());
  EXPECT_EQ(m.all_paths, std::vector<std::string>{path.string()});
  EXPECT_EQ(m.name, "caf\xef\xbf\xbd \xef\xbf\xbd.gguf");
  // The space becomes an underscore in the id, as in the other slugs.
  EXPECT_EQ(m.id, "custom-caf\xef\xbf\xbd_\xef\xbf\xbd-1000000");
  const auto json = to_json(m);
  EXPECT_EQ(json["primaryPath"], text);
  EXPECT_EQ(json["allPaths"], ojson::array({text}));
}

// The stored text has a doubled slash and a trailing ./, yet files are still found, and the
// description repeats the text exactly.
TEST(CustomScanner, SlugsQuantisationAndDescriptionUseTheStoredText) {
  Sandbox s;
  s.sparse("models/Llama 3 8B.Q8_0.gguf", 5'000'000);
  // A backslash in a file name becomes an underscore like the space, giving custom-a_b_c-1000000.
  s.sparse("models/A\\B C.ckpt", 1'000'000);
  s.sparse("models/ÉCOLE.BIN", 1'000'000);
  const std::string stored = s.home().string() + "//models/./";
  store({stored});
  auto out = scan_custom(sandbox_folders(s));
  EXPECT_EQ(sorted_ids(out.models), (Ids{"custom-a_b_c-1000000", "custom-llama_3_8b.q8_0-5000000",
                                         "custom-école-1000000"}));
  const auto* llama = find_id(out.models, "custom-llama_3_8b.q8_0-5000000");
  ASSERT_NE(llama, nullptr);
  // The quantisation is read from the name and keeps its upper case, though the id lowercases it.
  EXPECT_EQ(llama->quantization, "Q8_0");
  EXPECT_EQ(llama->description, "Custom folder: " + stored);
}

// Expected ids are gathered from the table and sorted, so scan order does not matter. .MLX matches
// regardless of case, and a file inside the dot-named .cache folder counts, while a file starting
// with a dot does not.
TEST(CustomScanner, WhichFilesOfAStoredFolderAreReported) {
  struct Case {
    const char* file;
    std::uint64_t size;
    const char* id;  // null: not reported
  };
  const Case cases[] = {
      {"small.gguf", 999'999, nullptr},
      {"model.gguf", 1'000'000, "custom-model-1000000"},
      {".hidden.safetensors", 1'000'000, nullptr},
      {".cache/deep/inner.safetensors", 1'000'000, "custom-inner-1000000"},
      {"a.safetensors", 1'000'000, "custom-a-1000000"},
      {"b.ckpt", 1'000'000, "custom-b-1000000"},
      {"c.pt", 1'000'000, "custom-c-1000000"},
      {"d.pth", 1'000'000, "custom-d-1000000"},
      {"e.bin", 1'000'000, "custom-e-1000000"},
      {"g.MLX", 1'000'000, "custom-g-1000000"},
      {"model.onnx", 1'000'000, nullptr},
      {"h.txt", 1'000'000, nullptr},
      {"i.gguf.part", 1'000'000, nullptr},
  };
  Sandbox s;
  Ids expected;
  for (const auto& c : cases) {
    s.sparse(std::string("models/") + c.file, c.size);
    if (c.id) expected.push_back(c.id);
  }
  std::ranges::sort(expected);
  store({s.path("models").string()});
  EXPECT_EQ(sorted_ids(scan_custom(sandbox_folders(s)).models), expected);
}

// Each stored folder that does not exist, absolute or relative, adds one error in store order,
// quoting the stored text. The other folders are still scanned, and the stored list is left
// unchanged.
TEST(CustomScanner, MissingFolderGivesAnErrorAndStaysListed) {
  Sandbox s;
  s.sparse("models/m.gguf", 1'000'000);
  const std::string missing = (s.root() / "unplugged-drive/models").string();
  store({missing, s.path("models").string(), "relative/nowhere"});
  auto out = scan_custom(sandbox_folders(s));
  EXPECT_EQ(out.errors, (Ids{"Custom folder no longer exists: " + missing,
                             "Custom folder no longer exists: relative/nowhere"}));
  EXPECT_EQ(sorted_ids(out.models), Ids{"custom-m-1000000"});
  EXPECT_EQ(load_custom_paths(), (Ids{missing, s.path("models").string(), "relative/nowhere"}));
}

// No duplicates are merged. The stored file gives one record and the folder holding it a second.
// The link to that folder gives a third, whose path and description keep the link's spelling;
// records follow store order.
TEST(CustomScanner, StoredFileAndTwoSpellingsOfOneFolder) {
  Sandbox s;
  auto file = s.sparse("models/m.gguf", 1'000'000);
  s.link("models-link", s.path("models"));
  store({file.string(), s.path("models").string(), s.path("models-link").string()});
  auto out = scan_custom(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 3u);
  EXPECT_EQ(out.models[0].primary_path, file.string());
  EXPECT_EQ(out.models[1].primary_path, file.string());
  EXPECT_EQ(out.models[2].primary_path, s.path("models-link/m.gguf").string());
  EXPECT_EQ(out.models[2].description, "Custom folder: " + s.path("models-link").string());
}

// A file link and a folder link inside the stored folder are skipped, so nothing is reported even
// though elsewhere holds a qualifying file.
TEST(CustomScanner, LinksBelowAStoredFolderAreNotFollowed) {
  Sandbox s;
  auto real = s.sparse("elsewhere/real.gguf", 1'000'000);
  s.link("models/link.gguf", real);
  s.link("models/folder", s.path("elsewhere"));
  store({s.path("models").string()});
  EXPECT_TRUE(scan_custom(sandbox_folders(s)).models.empty());
}

// With nothing stored, the scan gives no records and no errors.
TEST(CustomScanner, NoStoreNoRecords) {
  Sandbox s;
  auto out = scan_custom(sandbox_folders(s));
  EXPECT_TRUE(out.models.empty());
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace corvane
