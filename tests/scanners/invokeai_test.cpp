#include <gtest/gtest.h>

#include "scanners/scanners.hpp"
#include "scanners/tool_test_support.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using namespace test;

// The two layouts of models/: by base and type, and one folder per model key.
void lay_out_models(const Sandbox& s, const fs::path& models) {
  s.file((models / "sd-1/main/dreamshaper/model_index.json").string(), "{}");
  s.file((models / "sd-1/main/dreamshaper/unet/model.safetensors").string(),
         content_of_size(3000, 'u'));
  s.sparse((models / "sdxl/lora/style.safetensors").string(), 2'000'000);
  s.sparse((models / "0a1b2c3d/flux.safetensors").string(), 2'000'000);
  s.file((models / ".convert_cache/x.bin").string(), "x");
}

TEST(InvokeAiScanner, RootFromTheVariableAndDefault) {
  struct Case {
    const char* value;     // INVOKEAI_ROOT below the sandbox root, or unset
    const char* expected;  // the root below the sandbox root
  };
  const Case cases[] = {{nullptr, "home/invokeai"}, {"ai", "ai"}, {"missing", "home/invokeai"}};
  for (const auto& c : cases) {
    Sandbox s;
    if (c.value) s.set_env("INVOKEAI_ROOT", (s.root() / c.value).string());
    const fs::path models = s.root() / c.expected / "models";
    lay_out_models(s, models);
    ToolFolders tf(s, true);
    auto out = scan_invokeai(tf.folders);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(sorted_ids(out.models),
              (Ids{"invokeai-0a1b2c3d_flux.safetensors", "invokeai-sd-1_main_dreamshaper",
                   "invokeai-sdxl_lora_style.safetensors"}))
        << (c.value ? c.value : "default");
    const auto* pipeline = find_id(out.models, "invokeai-sd-1_main_dreamshaper");
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->name, "sd-1/main/dreamshaper");
    EXPECT_EQ(pipeline->primary_path, (models / "sd-1/main/dreamshaper").string());
    EXPECT_EQ(pipeline->size_bytes, 3002u);
    EXPECT_EQ(pipeline->source, ModelSource::InvokeAi);
  }
}

TEST(InvokeAiScanner, ALinkedModelFolderIsFollowed) {
  Sandbox s;
  s.sparse("disk/flux/flux.safetensors", 2'000'000);
  s.dir("invokeai/models");
  s.link("invokeai/models/abc", s.path("disk/flux"));
  ToolFolders tf(s);
  auto out = scan_invokeai(tf.folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 2'000'000u);
}

TEST(InvokeAiScanner, AnUnreadableFolderIsReportedAndTheScanGoesOn) {
  Sandbox s;
  s.sparse("invokeai/models/sd-1/main/a.safetensors", 2'000'000);
  s.sparse("invokeai/models/sdxl/main/b.safetensors", 2'000'000);
  DeniedFolder denied(s.path("invokeai/models/sd-1"));
  ToolFolders tf(s);
  auto out = scan_without_file_capabilities(scan_invokeai, tf.folders);
  EXPECT_EQ(sorted_ids(out.models), Ids{"invokeai-sdxl_main_b.safetensors"});
  EXPECT_EQ(out.errors, (std::vector<std::string>{"Cannot read folder " +
                                                  s.path("invokeai/models/sd-1").string() +
                                                  ": Permission denied"}));
}

TEST(InvokeAiScanner, AFileSharedByHardLinkWithComfyUiCountsOnce) {
  Sandbox s;
  auto model = s.file("ComfyUI/models/loras/style.safetensors", content_of_size(1'100'000, 'l'));
  hard_link(model, s.path("invokeai/models/sdxl/lora/style.safetensors"));
  ToolFolders tf(s);
  auto result = scan_two(tf.folders, scan_comfyui, scan_invokeai);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.summary.bytes(ModelSource::InvokeAi), 0u);
  EXPECT_EQ(result.summary.total_bytes, 1'100'000u);
}

TEST(InvokeAiScanner, RiskyWhileTheServerAnswersOrTheProgramRuns) {
  Sandbox s;
  s.sparse("invokeai/models/sdxl/main/b.safetensors", 2'000'000);
  ToolFolders tf(s);
  EXPECT_EQ(scan_invokeai(tf.folders).models.at(0).delete_risk, DeleteRisk::Safe);
  {
    LocalPort server(true);
    tf.folders.tool_ports[store_index(ModelSource::InvokeAi)] = server.port();
    EXPECT_EQ(scan_invokeai(tf.folders).models.at(0).delete_risk, DeleteRisk::Risky);
  }
  tf.folders.tool_ports[store_index(ModelSource::InvokeAi)] = tf.closed.port();
  tf.run_program(s, "7", "invokeai-web");
  EXPECT_EQ(scan_invokeai(tf.folders).models.at(0).delete_risk, DeleteRisk::Risky);
}

}  // namespace
}  // namespace corvane
