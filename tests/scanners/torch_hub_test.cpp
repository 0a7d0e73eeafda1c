/*
 * Tests the Torch Hub scanner. It finds the hub folder from TORCH_HOME, from XDG_CACHE_HOME or
 * from the default under the home. Checkpoints and repository folders each become a record, and a
 * linked checkpoints folder is followed. An unreadable folder gives one error, and the repository
 * it lies in is dropped. A checkpoint hard-linked from ComfyUI counts once in the merged summary.
 */
#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

TEST(TorchHubScanner, HubFolderFromTheVariablesAndDefaults) {
  struct Case {
    const char* variable;
    const char* value;
    const char* expected;  // below the sandbox root
  };
  // With no variable the hub is home/.cache/torch/hub. XDG_CACHE_HOME=xdg gives xdg/torch/hub,
  // while TORCH_HOME=th gives th/hub with no torch folder between.
  const Case cases[] = {
      {nullptr, nullptr, "home/.cache/torch/hub"},
      {"XDG_CACHE_HOME", "xdg", "xdg/torch/hub"},
      {"TORCH_HOME", "th", "th/hub"},
  };
  for (const auto& c : cases) {
    // A fresh sandbox per case, so neither the variable nor the files carry over to the next case.
    Sandbox s;
    if (c.variable) s.set_env(c.variable, (s.root() / c.value).string());
    const fs::path hub = s.root() / c.expected;
    auto ckpt =
        s.file((hub / "checkpoints/resnet18-f37072fd.pth").string(), content_of_size(2000, 'r'));
    s.file((hub / "pytorch_vision_main/hubconf.py").string(), content_of_size(700, 'h'));
    // trusted_list gives no record, as the two expected ids below show.
    s.file((hub / "trusted_list").string(), "pytorch_vision\n");
    // true builds the folders from the environment, so the variable set above decides where the
    // hub is.
    ToolFolders tf(s, true);
    auto out = scan_torch_hub(tf.folders);
    EXPECT_TRUE(out.errors.empty());
    // The repository folder's id is torch-repo- and its folder name; the checkpoint's id is torch-
    // and its file stem.
    EXPECT_EQ(sorted_ids(out.models),
              (Ids{"torch-repo-pytorch_vision_main", "torch-resnet18-f37072fd"}))
        << (c.variable ? c.variable : "default");
    const auto* m = find_id(out.models, "torch-resnet18-f37072fd");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->primary_path, ckpt.string());
    EXPECT_EQ(m->size_bytes, 2000u);
    EXPECT_EQ(m->source, ModelSource::TorchHub);
  }
}

TEST(TorchHubScanner, ALinkedCheckpointsFolderIsFollowed) {
  Sandbox s;
  s.file("disk/ckpt/vit.pth", content_of_size(100, 'v'));
  s.link(".cache/torch/hub/checkpoints", s.path("disk/ckpt"));
  ToolFolders tf(s);
  EXPECT_EQ(sorted_ids(scan_torch_hub(tf.folders).models), Ids{"torch-vit"});
}

TEST(TorchHubScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.file(".cache/torch/hub/checkpoints/a.pth", content_of_size(100, 'a'));
  s.file(".cache/torch/hub/owner_repo_main/deep/x.py", content_of_size(100, 'b'));
  // deep lies inside the repository folder owner_repo_main.
  DeniedFolder denied(s.path(".cache/torch/hub/owner_repo_main/deep"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_torch_hub, tf.folders);
  // Only the checkpoint remains: the repository holding the unreadable folder gives no record.
  EXPECT_EQ(sorted_ids(out.models), Ids{"torch-a"});
  EXPECT_EQ(out.errors,
            (std::vector<std::string>{"Cannot read folder " +
                                      s.path(".cache/torch/hub/owner_repo_main/deep").string() +
                                      ": Permission denied"}));
}

TEST(TorchHubScanner, AFileSharedByHardLinkWithAComfyUiModelCountsOnce) {
  Sandbox s;
  auto model = s.file("ComfyUI/models/upscale_models/esrgan.pth", content_of_size(1'500'000, 'u'));
  // One file under two names, 1,500,000 bytes, in ComfyUI's upscale_models and the hub's
  // checkpoints.
  hard_link(model, s.path(".cache/torch/hub/checkpoints/esrgan.pth"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_comfyui, scan_torch_hub);
  ASSERT_EQ(result.models.size(), 2u);
  // The bytes are counted once in the total and none of them under TorchHub.
  EXPECT_EQ(result.summary.bytes(ModelSource::TorchHub), 0u);
  EXPECT_EQ(result.summary.total_bytes, 1'500'000u);
}

}  // namespace
}  // namespace corvane
