/*
 * Tests the scanner for loose model files in the personal folders (Downloads, Documents, Desktop)
 * of a sandboxed home. The tests cover the fields of one record, the minimum size, extension
 * matching, how hidden entries and links are treated, and how files another scanner already
 * reports are skipped by their path text. They also check that a folder configured twice is walked
 * once. Results are compared as sorted ids built from file stems.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(LooseScanner, RecordFields) {
  Sandbox s;
  auto path = s.sparse("Downloads/My Model.Q4_K_M.gguf", 12'000'000'000);
  // A fraction of 999'999'999 ns still gives the whole second 1'650'000'000; it is truncated, not
  // rounded up.
  test::set_mtime(path, 1'650'000'000, 999'999'999);
  auto out = scan_loose(sandbox_folders(s), {});
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  // Only the final extension goes; the inner ".Q4_K_M" stays in the lowercased id.
  EXPECT_EQ(m.id, "loose-my_model.q4_k_m");
  EXPECT_EQ(m.name, "My Model.Q4_K_M.gguf");
  EXPECT_EQ(m.source, ModelSource::Loose);
  EXPECT_EQ(m.size_bytes, 12'000'000'000u);
  EXPECT_EQ(m.reclaimable_bytes, 12'000'000'000u);
  EXPECT_EQ(m.primary_path, path.string());
  EXPECT_EQ(m.all_paths, Ids{path.string()});
  EXPECT_EQ(m.last_modified, 1'650'000'000);
  EXPECT_EQ(m.quantization, "Q4_K_M");
  EXPECT_EQ(m.description, std::nullopt);
  EXPECT_TRUE(m.is_large);
}

// 9'999'999 bytes is left out and 10'000'000 is kept, so the limit is inclusive at 10^7 bytes.
TEST(LooseScanner, SizeThresholdIsTenDecimalMegabytes) {
  Sandbox s;
  s.sparse("Downloads/x.gguf", 9'999'999);
  s.sparse("Downloads/y.gguf", 10'000'000);
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {}).models), Ids{"loose-y"});
}

TEST(LooseScanner, ExtensionsIgnoreCase) {
  Sandbox s;
  for (const char* name : {"MODEL.SAFETENSORS", "a.gguf", "b.onnx", "c.Mlx", "model.gguf.part",
                           "model.bin", "d.ckpt", "e.pt", "Ä B.GGUF"})
    s.sparse(std::string("Documents/") + name, 10'000'000);
  // These ids come from MODEL.SAFETENSORS, a.gguf, b.onnx, c.Mlx and Ä B.GGUF. The .part, .bin,
  // .ckpt and .pt files are left out.
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {}).models),
            (Ids{"loose-a", "loose-b", "loose-c", "loose-model", "loose-ä_b"}));
}

// A hidden folder is skipped with everything under it, and a hidden file is skipped at any depth.
TEST(LooseScanner, HiddenEntriesBelowTheRootAreSkippedWithTheirContents) {
  Sandbox s;
  s.sparse("Downloads/.cache/deep/in-hidden-folder.gguf", 10'000'000);
  s.sparse("Downloads/.model.gguf", 10'000'000);
  s.sparse("Downloads/visible/.also-hidden.gguf", 10'000'000);
  s.sparse("Downloads/visible/shown.gguf", 10'000'000);
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {}).models), Ids{"loose-shown"});
}

TEST(LooseScanner, HiddenRootIsScanned) {
  Sandbox s;
  Folders folders = sandbox_folders(s);
  // The first personal folder is replaced by a hidden one, which is still walked because it is the
  // root.
  folders.personal[0] = s.path(".downloads");
  s.sparse(".downloads/m.gguf", 10'000'000);
  EXPECT_EQ(sorted_ids(scan_loose(folders, {}).models), Ids{"loose-m"});
}

TEST(LooseScanner, LinksAreNotFollowed) {
  Sandbox s;
  auto real = s.sparse("elsewhere/linked.gguf", 10'000'000);
  s.sparse("elsewhere/folder/in-linked-folder.gguf", 10'000'000);
  s.link("Desktop/linked.gguf", real);
  s.link("Desktop/folder", s.path("elsewhere/folder"));
  // Neither the linked file nor the files behind the linked folder are reported.
  EXPECT_TRUE(scan_loose(sandbox_folders(s), {}).models.empty());
}

TEST(LooseScanner, FilesAnotherScannerReportsAreSkippedByExactText) {
  Sandbox s;
  auto known = s.sparse("Documents/ComfyUI/models/checkpoints/k.safetensors", 10'000'000);
  auto other = s.sparse("Documents/other.safetensors", 10'000'000);
  // The known list is compared as exact text. A spelling with "//" does not match, so
  // other.safetensors stays reported until its exact path is listed.
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {known.string()}).models),
            Ids{"loose-other"});
  // Another spelling of the same file is another text.
  auto spelled = s.home().string() + "//Documents/other.safetensors";
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {known.string(), spelled}).models),
            Ids{"loose-other"});
  EXPECT_TRUE(scan_loose(sandbox_folders(s), {known.string(), other.string()}).models.empty());
}

TEST(LooseScanner, OneFolderConfiguredTwiceIsScannedOnce) {
  Sandbox s;
  auto shared = s.root() / "shared";
  Folders folders = sandbox_folders(s);
  // Downloads, then the same shared folder twice.
  folders.personal = {s.path("Downloads"), shared, shared};  // Documents and Desktop
  s.sparse("../shared/m.gguf", 10'000'000);
  // Downloads reached through a link to the same folder is dropped too.
  s.link("Downloads", shared);
  auto out = scan_loose(folders, {});
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].primary_path, s.path("Downloads/m.gguf").string());
}

TEST(LooseScanner, SameStemInTwoFoldersGivesTheSameId) {
  Sandbox s;
  s.sparse("Downloads/m.gguf", 10'000'000);
  s.sparse("Desktop/m.onnx", 10'000'000);
  // Ids come from the stem alone, so m.gguf and m.onnx give two records with the same id.
  EXPECT_EQ(sorted_ids(scan_loose(sandbox_folders(s), {}).models), (Ids{"loose-m", "loose-m"}));
}

}  // namespace
}  // namespace corvane
