/*
 * Tests the Stable Diffusion web UI scanner on a sandboxed home. It checks which folders count as
 * a web UI and how each model's id, description and path are formed. It checks that a linked model
 * folder is followed and that an unreadable folder becomes an error while the scan goes on. It
 * also checks that a file the ComfyUI or custom-folder scanner already reports is not counted or
 * listed twice.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(SdWebUiScanner, FindsEachWebUiAndDescribesItsModels) {
  struct Case {
    const char* file;  // below the home
    const char* id;
    const char* description;
  };
  // The four known folder names need no marker, while my-ui and Documents/webui are found only
  // through the webui.py files written below. Each id is "sdwebui-" plus the file stem, so
  // v1-5.safetensors gives sdwebui-v1-5. The description names the kind from the models subfolder,
  // with the UI folder's name in parentheses; Codeformer has no kind of its own and gets the
  // generic wording.
  const Case cases[] = {
      {"stable-diffusion-webui/models/Stable-diffusion/v1-5.safetensors", "sdwebui-v1-5",
       "Stable Diffusion checkpoint (stable-diffusion-webui)"},
      {"stable-diffusion-webui-reForge/models/Lora/style.safetensors", "sdwebui-style",
       "LoRA adapter (stable-diffusion-webui-reForge)"},
      {"sd-webui-forge/models/VAE/vae.pt", "sdwebui-vae", "VAE model (sd-webui-forge)"},
      {"sd-webui-forge-neo/models/ESRGAN/4x.pth", "sdwebui-4x",
       "Upscale model (sd-webui-forge-neo)"},
      {"my-ui/models/Stable-diffusion/custom.ckpt", "sdwebui-custom",
       "Stable Diffusion checkpoint (my-ui)"},
      {"Documents/webui/models/Codeformer/codeformer.pth", "sdwebui-codeformer",
       "Stable Diffusion web UI model (webui)"},
  };
  Sandbox s;
  s.file("my-ui/webui.py", "");
  s.file("Documents/webui/webui.py", "");
  // Each model is 1,000,000 bytes, which the tiny.safetensors case shows is the smallest size
  // kept.
  for (const auto& c : cases) s.sparse(c.file, 1'000'000);
  // Not web UIs: no webui.py, or a model too small.
  s.sparse("other/models/Stable-diffusion/x.safetensors", 1'000'000);
  // One byte under the cases' size, so this file must be dropped.
  s.sparse("stable-diffusion-webui/models/Lora/tiny.safetensors", 999'999);
  ToolFolders tf(s);
  auto out = scan_sd_webui(tf.folders);
  EXPECT_TRUE(out.errors.empty());
  // The exact count proves that neither decoy was reported.
  ASSERT_EQ(out.models.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* m = find_id(out.models, c.id);
    ASSERT_NE(m, nullptr) << c.id;
    EXPECT_EQ(m->description, c.description);
    EXPECT_EQ(m->primary_path, s.path(c.file).string());
    EXPECT_EQ(m->source, ModelSource::SdWebUi);
  }
}

TEST(SdWebUiScanner, ALinkedModelFolderIsFollowed) {
  Sandbox s;
  s.sparse("disk/loras/a.safetensors", 2'000'000);
  s.dir("stable-diffusion-webui/models");
  // Lora is a link to a folder outside the UI; the expected path keeps the link's path, not the
  // target's.
  s.link("stable-diffusion-webui/models/Lora", s.path("disk/loras"));
  ToolFolders tf(s);
  auto out = scan_sd_webui(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].primary_path,
            s.path("stable-diffusion-webui/models/Lora/a.safetensors").string());
}

TEST(SdWebUiScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.sparse("stable-diffusion-webui/models/Lora/sub/a.safetensors", 2'000'000);
  s.sparse("stable-diffusion-webui/models/Lora/b.safetensors", 2'000'000);
  DeniedFolder denied(s.path("stable-diffusion-webui/models/Lora/sub"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_sd_webui, tf.folders);
  // Only b is found: a, inside the unreadable sub, is lost, but the scan does not stop there.
  EXPECT_EQ(sorted_ids(out.models), Ids{"sdwebui-b"});
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " +
                                      s.path("stable-diffusion-webui/models/Lora/sub").string() +
                                      ": Permission denied"}));
}

TEST(SdWebUiScanner, AFileSharedByHardLinkWithComfyUiCountsOnce) {
  Sandbox s;
  // Real content is written rather than a sparse file, so the hard link shares allocated bytes
  // that the summary can count.
  auto model = s.file("ComfyUI/models/checkpoints/sd.safetensors", content_of_size(1'200'000, 's'));
  hard_link(model, s.path("stable-diffusion-webui/models/Stable-diffusion/sd.safetensors"));
  ToolFolders tf(s);
  // ComfyUI scans first, and both entries are listed. The web UI's bytes are 0 and the total is
  // 1,200,000, so the shared file is counted once, for the first scanner.
  auto result = scan_two(tf.folders, scan_comfyui, scan_sd_webui);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.summary.bytes(ModelSource::SdWebUi), 0u);
  EXPECT_EQ(result.summary.total_bytes, 1'200'000u);
}

TEST(SdWebUiScanner, AFileACustomFolderReportsIsNotReportedAgain) {
  Sandbox s;
  s.sparse("stable-diffusion-webui/models/Stable-diffusion/sd.safetensors", 2'000'000);
  // The custom folder covers the web UI's models folder. With scan_custom first, the one model
  // reported is Custom, and the web UI scanner adds no copy.
  s.custom_folder("stable-diffusion-webui/models");
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_custom, scan_sd_webui);
  ASSERT_EQ(result.models.size(), 1u);
  EXPECT_EQ(result.models[0].source, ModelSource::Custom);
}

}  // namespace
}  // namespace corvane
