// corvane-cli tidy, pin and unpin against a fake home, run as a program with
// standard input /dev/null (never a terminal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/access_time.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::CliRun;
using test::read_all;
using test::run_cli;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t kWritten = 1'600'000'000;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Three LM Studio models of 64 KiB, read least recently to most recently:
// old, middle, recent.
struct Shelf {
  Sandbox s;
  fs::path old, middle, recent;
  std::string old_id, middle_id, recent_id;
  Shelf() {
    old = model("old", kWritten + 10);
    middle = model("middle", kWritten + 20);
    recent = model("recent", kWritten + 30);
    const json scan = json::parse(run_cli(s, {"scan", "--json"}).out);
    for (const auto& m : scan.at("models")) {
      if (m.at("primaryPath") == old.native()) old_id = m.at("id");
      if (m.at("primaryPath") == middle.native()) middle_id = m.at("id");
      if (m.at("primaryPath") == recent.native()) recent_id = m.at("id");
    }
  }
  fs::path model(const std::string& name, std::int64_t read) {
    const fs::path p = s.file(".lmstudio/models/pub/" + name + "/" + name + ".gguf",
                              std::string(64 * 1024, name[0]));
    test::set_mtime(p, kWritten);
    test::set_atime(p, read);
    return p;
  }
};

TEST(CliTidy, BadOptionsAreUsageErrors) {
  Shelf h;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"tidy", "--trash"}, "tidy needs --budget SIZE or --free SIZE"},
      {{"tidy", "--budget", "1G", "--free", "1G", "--trash"},
       "--budget and --free cannot be combined"},
      {{"tidy", "--budget", "0", "--trash"}, "invalid size '0'"},
      {{"tidy", "--budget", "-5G", "--trash"}, "invalid size '-5G'"},
      {{"tidy", "--free", "lots", "--trash"}, "invalid size 'lots'"},
      {{"tidy", "--free", "1.5.2G", "--trash"}, "invalid size '1.5.2G'"},
      {{"tidy", "--budget", "1G"}, "tidy needs where the models go: --to DIR or --trash"},
      {{"tidy", "--budget", "1G", "--trash", "--to", "/tmp"},
       "--to and --trash cannot be combined"},
      {{"tidy", "--budget", "1G", "--trash", "--unused-for", "5x"}, "invalid length of time '5x'"},
      {{"tidy", "--scheduled", "--trash"}, "cannot be combined with --trash"},
      {{"pin"}, "pin needs at least one operand"},
  };
  for (const auto& c : cases) {
    std::string spelled;
    for (const auto& a : c.args) spelled += " " + a;
    SCOPED_TRACE(spelled);
    const CliRun r = run_cli(h.s, c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
  EXPECT_TRUE(fs::exists(h.old));
}

TEST(CliTidy, PrintsThePlanAndActsOnlyWithYes) {
  Shelf h;
  ASSERT_FALSE(h.old_id.empty() || h.middle_id.empty());
  // 64K to free: the least used model goes.
  // Without a terminal and without --yes: the plan only, and status 1.
  const CliRun printed = run_cli(h.s, {"tidy", "--free", "64K", "--trash"});
  EXPECT_EQ(printed.status, 1) << printed.err;
  EXPECT_TRUE(has(printed.out, "Moving 1 model (")) << printed.out;
  EXPECT_TRUE(has(printed.out, h.old_id)) << printed.out;
  EXPECT_FALSE(has(printed.out, h.middle_id)) << printed.out;
  EXPECT_TRUE(fs::exists(h.old));

  // Pinned, it stays, and the next least used goes instead.
  const CliRun pinned = run_cli(h.s, {"pin", h.old_id});
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(pinned.out, "Pinned " + h.old_id + "\n");
  const CliRun acted = run_cli(h.s, {"tidy", "--free", "64K", "--trash", "--yes"});
  EXPECT_EQ(acted.status, 0) << acted.err;
  EXPECT_TRUE(has(acted.out, "Left alone " + h.old_id + ": Pinned")) << acted.out;
  EXPECT_TRUE(has(acted.out, "Trashed " + h.middle_id + "\n")) << acted.out;
  EXPECT_TRUE(fs::exists(h.old));
  EXPECT_FALSE(fs::exists(h.middle));
  EXPECT_TRUE(fs::exists(h.recent));
  EXPECT_NE(test::run_cmd("scan_trash").out, "[]");

  // Unpinned by the id it was pinned under.
  const CliRun unpinned = run_cli(h.s, {"unpin", h.old_id});
  EXPECT_EQ(unpinned.out, "Unpinned " + h.old_id + "\n");
  const CliRun json_plan = run_cli(h.s, {"tidy", "--free", "1", "--trash", "--json"});
  EXPECT_EQ(json_plan.status, 1) << json_plan.err;
  const json plan = json::parse(json_plan.out);
  ASSERT_EQ(plan.at("items").size(), 1u) << json_plan.out;
  EXPECT_EQ(plan.at("items")[0].at("modelId"), h.old_id);
}

TEST(CliTidy, AColdFolderOnTheSameDiskIsRefused) {
  Shelf h;
  const fs::path cold = h.s.dir("cold");
  const CliRun r = run_cli(h.s, {"tidy", "--budget", "1K", "--to", cold.native(), "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, cold.native() + " is on the same disk; moving there frees nothing"))
      << r.err;
  EXPECT_TRUE(fs::exists(h.old));
  EXPECT_FALSE(test::is_link(h.old));
}

// The timer's runs: the options saved by --save-schedule, applied without
// asking, unless the scan could not read the store of a model it would take.
TEST(CliTidy, ScheduledRunsTakeTheSavedOptionsAndStopAtScanErrors) {
  Shelf h;
  const CliRun none = run_cli(h.s, {"tidy", "--scheduled"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(has(none.err, "No tidy schedule is saved")) << none.err;

  const CliRun saved = run_cli(h.s, {"tidy", "--free", "64K", "--trash", "--save-schedule"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_TRUE(has(saved.out, "systemctl --user enable --now corvane-tidy.timer")) << saved.out;
  EXPECT_TRUE(fs::exists(h.old));
  const json schedule = json::parse(read_all(h.s.path(".corvane/tidy_schedule.json")));
  EXPECT_EQ(schedule.at("freeBytes"), 64 * 1024);
  EXPECT_EQ(schedule.at("target"), "trash");

  // An Ollama manifest the scan cannot parse: the Ollama store was not read
  // in full, which does not hold back a plan for LM Studio's models.
  h.s.file(".ollama/models/manifests/registry.ollama.ai/library/broken/latest", "{not json");
  const CliRun ran = run_cli(h.s, {"tidy", "--scheduled"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(has(ran.out, "Trashed " + h.old_id)) << ran.out;
  EXPECT_FALSE(fs::exists(h.old));

  // An Ollama tag, used least of all, in that same store: nothing is
  // applied, and it says why.
  const std::string config(64, 'a'), weights(64, 'b');
  for (const auto& [digest, size] : {std::pair{config, 4096}, std::pair{weights, 128 * 1024}}) {
    const fs::path blob = h.s.file(".ollama/models/blobs/sha256-" + digest, std::string(size, 'o'));
    test::set_mtime(blob, kWritten);
    test::set_atime(blob, kWritten + 1);
  }
  h.s.file(".ollama/models/manifests/registry.ollama.ai/library/tiny/latest",
           R"({"config":{"digest":"sha256:)" + config + R"(","size":4096},"layers":[)" +
               R"({"digest":"sha256:)" + weights + R"(","size":131072}]})");
  const CliRun held = run_cli(h.s, {"tidy", "--scheduled"});
  EXPECT_EQ(held.status, 1) << held.out;
  EXPECT_TRUE(has(held.out, "tiny")) << held.out;
  EXPECT_TRUE(has(held.err, "nothing was applied")) << held.err;
  EXPECT_TRUE(has(held.err, "Cannot parse manifest ")) << held.err;
  EXPECT_TRUE(fs::exists(h.s.path(".ollama/models/blobs/sha256-" + weights)));
  EXPECT_TRUE(fs::exists(h.middle));
}

}  // namespace
}  // namespace corvane
