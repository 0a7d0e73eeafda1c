#include <gtest/gtest.h>

#include "core/custom_paths.hpp"
#include "scanners/scanners.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::find_id;
using test::Sandbox;
using test::sorted_ids;
using Ids = std::vector<std::string>;
namespace fs = std::filesystem;

void store(const std::vector<std::string>& paths) {
  ASSERT_TRUE(save_custom_paths(paths));
}

TEST(CustomScanner, RecordFields) {
  Sandbox s;
  auto folder = s.root() / "disk/models";
  auto path = s.sparse("../disk/models/My Model.safetensors", 2'000'000);
  test::set_mtime(path, 1'690'000'000);
  store({folder.string()});
  auto out = scan_custom();
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  EXPECT_EQ(m.id, "custom-my_model-2000000");
  EXPECT_EQ(m.name, "My Model.safetensors");
  EXPECT_EQ(m.source, ModelSource::Custom);
  EXPECT_EQ(m.size_bytes, 2'000'000u);
  EXPECT_EQ(m.primary_path, path.lexically_normal().string());
  EXPECT_EQ(m.last_modified, 1'690'000'000);
  EXPECT_EQ(m.quantization, std::nullopt);
  EXPECT_EQ(m.description, "Custom folder: " + folder.string());
}

TEST(CustomScanner, SlugsQuantisationAndDescriptionUseTheStoredText) {
  Sandbox s;
  s.sparse("models/Llama 3 8B.Q8_0.gguf", 5'000'000);
  s.sparse("models/A\\B C.ckpt", 1'000'000);
  s.sparse("models/ÉCOLE.BIN", 1'000'000);
  const std::string stored = s.home().string() + "//models/./";
  store({stored});
  auto out = scan_custom();
  EXPECT_EQ(sorted_ids(out.models), (Ids{"custom-a_b_c-1000000", "custom-llama_3_8b.q8_0-5000000",
                                         "custom-école-1000000"}));
  const auto* llama = find_id(out.models, "custom-llama_3_8b.q8_0-5000000");
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->quantization, "Q8_0");
  EXPECT_EQ(llama->description, "Custom folder: " + stored);
}

TEST(CustomScanner, SizeThresholdIsOneDecimalMegabyte) {
  Sandbox s;
  s.sparse("models/small.gguf", 999'999);
  s.sparse("models/model.gguf", 1'000'000);
  store({s.path("models").string()});
  EXPECT_EQ(sorted_ids(scan_custom().models), Ids{"custom-model-1000000"});
}

TEST(CustomScanner, HiddenFilesAreSkippedButHiddenFoldersAreWalked) {
  Sandbox s;
  s.sparse("models/.hidden.safetensors", 1'000'000);
  s.sparse("models/.cache/deep/inner.safetensors", 1'000'000);
  store({s.path("models").string()});
  EXPECT_EQ(sorted_ids(scan_custom().models), Ids{"custom-inner-1000000"});
}

TEST(CustomScanner, ItsOwnExtensionList) {
  Sandbox s;
  for (const char* name : {"a.safetensors", "b.ckpt", "c.pt", "d.pth", "e.bin", "f.gguf", "g.MLX",
                           "model.onnx", "h.txt", "i.gguf.part"})
    s.sparse(std::string("models/") + name, 1'000'000);
  store({s.path("models").string()});
  EXPECT_EQ(sorted_ids(scan_custom().models),
            (Ids{"custom-a-1000000", "custom-b-1000000", "custom-c-1000000", "custom-d-1000000",
                 "custom-e-1000000", "custom-f-1000000", "custom-g-1000000"}));
}

TEST(CustomScanner, MissingFolderGivesAnErrorAndStaysListed) {
  Sandbox s;
  s.sparse("models/m.gguf", 1'000'000);
  const std::string missing = (s.root() / "unplugged-drive/models").string();
  store({missing, s.path("models").string(), "relative/nowhere"});
  auto out = scan_custom();
  EXPECT_EQ(out.errors, (Ids{"Custom folder no longer exists: " + missing,
                             "Custom folder no longer exists: relative/nowhere"}));
  EXPECT_EQ(sorted_ids(out.models), Ids{"custom-m-1000000"});
  EXPECT_EQ(load_custom_paths(), (Ids{missing, s.path("models").string(), "relative/nowhere"}));
}

TEST(CustomScanner, StoredFileAndTwoSpellingsOfOneFolder) {
  Sandbox s;
  auto file = s.sparse("models/m.gguf", 1'000'000);
  s.link("models-link", s.path("models"));
  store({file.string(), s.path("models").string(), s.path("models-link").string()});
  auto out = scan_custom();
  ASSERT_EQ(out.models.size(), 3u);
  EXPECT_EQ(out.models[0].primary_path, file.string());
  EXPECT_EQ(out.models[1].primary_path, file.string());
  EXPECT_EQ(out.models[2].primary_path, s.path("models-link/m.gguf").string());
  EXPECT_EQ(out.models[2].description, "Custom folder: " + s.path("models-link").string());
}

TEST(CustomScanner, LinksBelowAStoredFolderAreNotFollowed) {
  Sandbox s;
  auto real = s.sparse("elsewhere/real.gguf", 1'000'000);
  s.link("models/link.gguf", real);
  s.link("models/folder", s.path("elsewhere"));
  store({s.path("models").string()});
  EXPECT_TRUE(scan_custom().models.empty());
}

TEST(CustomScanner, NoStoreNoRecords) {
  Sandbox s;
  auto out = scan_custom();
  EXPECT_TRUE(out.models.empty());
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace corvane
