/*
 * Checks scan_comfyui, which finds install folders under home and Downloads and scans the known
 * subfolders of their models folder. It also adds base folders read from an extra_model_paths.yaml
 * in an install. Each model file becomes one record: an id from its stem, its file name as the
 * name, and a description chosen by the subfolder. The tests pin which folders count, how the YAML
 * lines are read, the one-megabyte floor, accepted extensions and link handling. WorkingFolder
 * changes the current directory because one case resolves a path against it.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// Runs the test body from another working folder, for relative base paths.
class WorkingFolder {
 public:
  // The current directory is process-wide, so the old one is saved here and restored by the
  // destructor. Declared after the Sandbox, it restores the directory before the Sandbox is
  // destroyed.
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The home install holds a 6,000,000,000-byte checkpoint and the portable install under Downloads
// holds a LoRA; the home record comes first.
TEST(ComfyUiScanner, FindsInstallsInHomeAndPortableInstallInDownloads) {
  Sandbox s;
  auto a = s.sparse("ComfyUI/models/checkpoints/sd_xl_base_1.0.safetensors", 6'000'000'000);
  // The nanosecond part is dropped: last_modified holds whole seconds, 1,700,000,000.
  test::set_mtime(a, 1'700'000'000, 900'000'000);
  auto b = s.sparse("Downloads/ComfyUI_windows_portable/ComfyUI/models/loras/My Style.safetensors",
                    2'000'000);

  auto out = scan_comfyui(sandbox_folders(s));
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), 2u);
  const auto& first = out.models[0];
  // The id lowercases the stem, keeps its inner dots and drops only the last extension.
  EXPECT_EQ(first.id, "comfy-sd_xl_base_1.0");
  EXPECT_EQ(first.name, "sd_xl_base_1.0.safetensors");
  EXPECT_EQ(first.source, ModelSource::ComfyUi);
  EXPECT_EQ(first.size_bytes, 6'000'000'000u);
  EXPECT_EQ(first.primary_path, a.string());
  EXPECT_EQ(first.all_paths, Ids{a.string()});
  EXPECT_EQ(first.last_modified, 1'700'000'000);
  EXPECT_EQ(first.quantization, std::nullopt);
  EXPECT_EQ(first.description, "Stable Diffusion checkpoint");
  EXPECT_EQ(first.delete_risk, DeleteRisk::Safe);

  const auto& second = out.models[1];
  // "My Style" becomes my_style: lowercased, with the space turned into an underscore.
  EXPECT_EQ(second.id, "comfy-my_style");
  EXPECT_EQ(second.name, "My Style.safetensors");
  EXPECT_EQ(second.primary_path, b.string());
  EXPECT_EQ(second.description, "LoRA adapter");
}

// Each of the eleven table folders gets one 1,000,000-byte file. Records come back in the table's
// order, each with its folder's description.
TEST(ComfyUiScanner, EveryTableFolderHasItsDescription) {
  Sandbox s;
  const std::pair<const char*, const char*> rows[] = {
      {"checkpoints", "Stable Diffusion checkpoint"},
      {"loras", "LoRA adapter"},
      {"vae", "VAE model"},
      {"controlnet", "ControlNet model"},
      {"unet", "UNet model"},
      {"diffusion_models", "Diffusion model"},
      {"clip", "CLIP model"},
      {"text_encoders", "Text encoder"},
      {"upscale_models", "Upscale model"},
      {"embeddings", "Textual inversion embedding"},
      {"diffusers", "Diffusers model"},
  };
  for (auto [folder, _] : rows)
    s.sparse(std::string(".local/share/ComfyUI/models/") + folder + "/in_" + folder + ".bin",
             1'000'000);
  // A model folder of a custom node is not one of ComfyUI's own.
  s.sparse(".local/share/ComfyUI/models/custom_node_models/other.safetensors", 5'000'000);
  // This file lies under custom_nodes, outside the install's own models folder, so it is not
  // scanned either.
  s.sparse(".local/share/ComfyUI/custom_nodes/x/models/checkpoints/n.safetensors", 5'000'000);

  auto out = scan_comfyui(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(out.models[i].id, std::string("comfy-in_") + rows[i].first);
    EXPECT_EQ(out.models[i].description, rows[i].second);
  }
}

// The YAML mixes CRLF and LF lines, tab and space indents, quotes, a backslash after the tilde and
// trailing spaces. The six expected ids show which base_path lines name a scanned folder.
TEST(ComfyUiScanner, ExtraModelPathsAddBaseFoldersFromEveryBasePathLine) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/own.safetensors", 1'000'000);
  s.sparse("sd-models/models/checkpoints/extra.safetensors", 1'000'000);
  s.sparse("sd-models/models/vae/deep/er/vae.pt", 1'000'000);
  s.sparse("win-models/models/unet/u.gguf", 1'000'000);
  s.sparse("single/models/clip/c.pth", 1'000'000);
  // A folder named by another key is not a base folder.
  s.sparse("elsewhere/models/checkpoints/not_a_base.safetensors", 1'000'000);
  s.sparse("elsewhere/e.safetensors", 1'000'000);
  // Through this link and through ~/ComfyUI, two lines name the home install, yet comfy-own
  // appears once in the result.
  s.link("comfy-link", s.path("ComfyUI"));
  const auto absolute = s.root() / "abs";
  fs::create_directories(absolute / "models/loras");
  s.sparse("../abs/models/loras/abs.safetensors", 1'000'000);
  s.file("ComfyUI/extra_model_paths.yaml",
         "comfyui:\r\n"
         "    base_path: \"~/sd-models\"\r\n"
         "    checkpoints: ~/elsewhere\r\n"
         "a111:\n"
         "\tbase_path:   ~\\win-models   \n"
         "    base_path: '~/single'\n"
         "    base_path: \"'~/single'\"\n"
         "    base_path:\n"
         "    base_path: \"\"\n"
         "    base_path: ~/missing\n"
         "# base_path: ~/elsewhere\n"
         "    base_path: ~/comfy-link\n"
         "    base_path: ~/ComfyUI\n"
         "    base_path_extra: ~/elsewhere\n"
         "    base_path: " +
             absolute.string() + "\n");

  auto out = scan_comfyui(sandbox_folders(s));
  EXPECT_TRUE(out.errors.empty());
  // Nothing comes from the checkpoints key, the commented line, base_path_extra, the empty values
  // or ~/missing, and the missing folder raises no error.
  EXPECT_EQ(sorted_ids(out.models),
            (Ids{"comfy-abs", "comfy-c", "comfy-extra", "comfy-own", "comfy-u", "comfy-vae"}));
  // Installs come first, then the extra folders in line order.
  EXPECT_EQ(out.models.front().id, "comfy-own");
  // The absolute path is on the last line, so its record comes last.
  EXPECT_EQ(out.models.back().id, "comfy-abs");
  // The backslash in ~\win-models still reaches win-models under home.
  EXPECT_EQ(find_id(out.models, "comfy-u")->primary_path, s.path("win-models/models/unet/u.gguf"));
  EXPECT_EQ(find_id(out.models, "comfy-vae")->description, "VAE model");
}

// The first line is a valid base_path, but bytes later in the file that are not valid text make
// the whole file add nothing.
TEST(ComfyUiScanner, ExtraModelPathsFileThatIsNotTextAddsNothing) {
  Sandbox s;
  s.sparse("sd-models/models/checkpoints/extra.safetensors", 1'000'000);
  s.dir("ComfyUI");
  s.file("ComfyUI/extra_model_paths.yaml", "base_path: ~/sd-models\n\xff\xfe\n");
  EXPECT_TRUE(scan_comfyui(sandbox_folders(s)).models.empty());
}

// "base_path: ~" with nothing after the tilde is not expanded to home. It is a relative path,
// resolved against the current directory.
TEST(ComfyUiScanner, LoneTildeIsTakenLiterally) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/own.safetensors", 1'000'000);
  s.file("ComfyUI/extra_model_paths.yaml", "base_path: ~\n");
  // With nothing named "~" here the line names nothing...
  {
    WorkingFolder in(s.root());
    EXPECT_EQ(sorted_ids(scan_comfyui(sandbox_folders(s)).models), Ids{"comfy-own"});
  }
  // ...and a folder named "~" in the working folder is what it names.
  s.sparse("../~/models/checkpoints/tilde.safetensors", 1'000'000);
  WorkingFolder in(s.root());
  EXPECT_EQ(sorted_ids(scan_comfyui(sandbox_folders(s)).models), (Ids{"comfy-own", "comfy-tilde"}));
}

// The floor is 1,000,000 bytes: 999,999 is dropped and exactly 1,000,000 is kept.
TEST(ComfyUiScanner, SizeThresholdIsOneDecimalMegabyte) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/small.safetensors", 999'999);
  s.sparse("ComfyUI/models/checkpoints/exact.safetensors", 1'000'000);
  EXPECT_EQ(sorted_ids(scan_comfyui(sandbox_folders(s)).models), Ids{"comfy-exact"});
}

// Extensions match regardless of case, and ids lowercase non-ASCII letters too. .txt, a trailing
// .tmp, .onnx and a file name starting with a dot are skipped, but g.ckpt inside a dot-named
// folder is still reported.
TEST(ComfyUiScanner, NamesAndExtensions) {
  Sandbox s;
  for (const char* name : {"MODEL.SAFETENSORS", "a.ckpt", "b.pt", "c.pth", "d.bin", "e.gguf",
                           "Ünïcode Model.Safetensors", "notes.txt", "model.safetensors.tmp",
                           ".hidden.ckpt", "f.onnx"})
    s.sparse(std::string("ComfyUI/models/checkpoints/") + name, 1'000'000);
  s.sparse("ComfyUI/models/checkpoints/.hidden-folder/g.ckpt", 1'000'000);
  EXPECT_EQ(sorted_ids(scan_comfyui(sandbox_folders(s)).models),
            (Ids{"comfy-a", "comfy-b", "comfy-c", "comfy-d", "comfy-e", "comfy-g", "comfy-model",
                 "comfy-ünïcode_model"}));
}

// The file link and the folder link inside checkpoints are skipped. loras, itself a link to
// outside/models, is walked, and the record's path uses the link's spelling.
TEST(ComfyUiScanner, LinksBelowModelFoldersAreNotFollowedButLinkedModelFoldersAre) {
  Sandbox s;
  auto outside = s.sparse("outside/models/real.safetensors", 1'000'000);
  s.sparse("outside/sub/in_linked_folder.safetensors", 1'000'000);
  s.link("ComfyUI/models/checkpoints/linked.safetensors", outside);
  s.link("ComfyUI/models/checkpoints/linked-folder", s.path("outside/sub"));
  s.link("ComfyUI/models/loras", s.path("outside/models"));
  auto out = scan_comfyui(sandbox_folders(s));
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].id, "comfy-real");
  EXPECT_EQ(out.models[0].primary_path, s.path("ComfyUI/models/loras/real.safetensors"));
}

// Ids come from the stem alone, so two files named model in different folders give two records
// with one id.
TEST(ComfyUiScanner, SameStemInTwoFoldersGivesTheSameId) {
  Sandbox s;
  s.sparse("ComfyUI/models/checkpoints/model.safetensors", 1'000'000);
  s.sparse("ComfyUI/models/vae/model.pt", 1'000'000);
  EXPECT_EQ(sorted_ids(scan_comfyui(sandbox_folders(s)).models),
            (Ids{"comfy-model", "comfy-model"}));
}

// A models tree outside any recognised install folder is not scanned, and finding no install is
// not an error.
TEST(ComfyUiScanner, NoInstallsNoRecords) {
  Sandbox s;
  s.sparse("models/checkpoints/x.safetensors", 5'000'000);
  auto out = scan_comfyui(sandbox_folders(s));
  EXPECT_TRUE(out.models.empty());
  EXPECT_TRUE(out.errors.empty());
}

}  // namespace
}  // namespace corvane
