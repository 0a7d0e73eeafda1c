/*
 * Tests the find_duplicates and link_duplicates commands end to end. Each test builds a sandboxed
 * home holding model files, runs the commands through a headless desktop and command session, and
 * checks the parsed JSON answers against the files on disk. The run helper gives every call a
 * fresh session, so no state from an earlier call is held in memory. total_disk_bytes reads the
 * scan's own summary, so freed space can be compared with the figures the scan reports. One test
 * cancels through a WorkToken from its progress callback, and one runs the corvane-cmd program on
 * sparse files at the usual unit size.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "support/duplicate_home.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::DuplicateHome;
using test::Sandbox;
using test::SmallUnits;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a new desktop and session for each call and attaches the optional work token. A failed
// answer is recorded as a test failure, but its JSON is still parsed and returned.
json run(std::string_view name, const json& args, const WorkToken* work = nullptr) {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  CommandContext context = session.context();
  context.work = work;
  Answer answer = execute(*find_command(name), args, context);
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

std::uint64_t total_disk_bytes() {
  // Sums what a scan without loose files reports as occupied on disk, so savings are measured with
  // the scan's own figures.
  return run("scan_all", {{"includeLoose", false}}).at("summary").at("totalDiskBytes");
}

TEST(DuplicateCommands, FindAndLinkOneModelInThreeStores) {
  Sandbox sb;
  SmallUnits small;
  // h holds the shared content, its sha256 and the store paths used below.
  DuplicateHome h(sb);
  const json found = run("find_duplicates", {{"includeLoose", false}});
  ASSERT_EQ(found.at("groups").size(), 1u) << found;
  const json& g = found.at("groups")[0];
  EXPECT_EQ(g.at("sha256"), h.sha);
  EXPECT_EQ(g.at("sizeBytes"), h.content.size());
  ASSERT_EQ(g.at("copies").size(), 3u);
  std::set<std::string> sources;
  for (const auto& c : g.at("copies")) sources.insert(c.at("source"));
  EXPECT_EQ(sources, (std::set<std::string>{"Ollama", "LmStudio", "HuggingFace"}));
  // The Hugging Face copy comes first and already counts as linked on its own, while the group as
  // a whole does not.
  EXPECT_EQ(g.at("copies")[0].at("modelId"), "hf-models--pub--tiny");
  EXPECT_EQ(g.at("alreadyLinked"), false);
  EXPECT_EQ(g.at("copies")[0].at("alreadyLinked"), true);
  EXPECT_EQ(g.at("copies")[1].at("alreadyLinked"), false);
  EXPECT_EQ(g.at("sameFileSystem"), true);
  struct stat st {};
  ASSERT_EQ(::stat(h.hub_blob.c_str(), &st), 0);
  // st_blocks counts 512-byte units, so this is the space one copy really takes. For example, 8
  // blocks give 4096 bytes, and with two copies to replace, the group can free 8192.
  const std::uint64_t copy_disk = static_cast<std::uint64_t>(st.st_blocks) * 512;
  EXPECT_EQ(g.at("reclaimableBytes"), 2 * copy_disk);

  const std::uint64_t before = total_disk_bytes();
  // The unknown hash "feed" is passed beside the real one, so it must be skipped with a reason
  // rather than failing the whole call.
  const json linked =
      run("link_duplicates", {{"sha256s", {h.sha, "feed"}}, {"includeLoose", false}});
  // Two entries in linked: the two copies other than the one kept.
  EXPECT_EQ(linked.at("linked").size(), 2u) << linked;
  EXPECT_EQ(linked.at("freedBytes"), 2 * copy_disk);
  ASSERT_EQ(linked.at("skipped").size(), 1u);
  EXPECT_EQ(linked.at("skipped")[0].at("path"), "feed");
  EXPECT_EQ(linked.at("skipped")[0].at("reason"),
            "No identical files have this hash in a fresh scan");
  // The scan's own figures drop by exactly what was freed.
  EXPECT_EQ(before - total_disk_bytes(), linked.at("freedBytes").get<std::uint64_t>());
  // Linking must leave every path with the same content as before.
  for (const fs::path& p : {h.ollama_blob, h.lmstudio_file, h.hub_blob})
    EXPECT_EQ(test::sha256_of(test::read_all(p)), h.sha) << p;
  EXPECT_EQ(
      test::read_all(sb.path(".cache/huggingface/hub/models--pub--tiny/snapshots/abc/tiny.gguf")),
      h.content);

  // A second find still groups the three paths, now all linked, with nothing left to reclaim.
  const json again = run("find_duplicates", {{"includeLoose", false}});
  ASSERT_EQ(again.at("groups").size(), 1u);
  EXPECT_EQ(again.at("groups")[0].at("alreadyLinked"), true);
  EXPECT_EQ(again.at("groups")[0].at("reclaimableBytes"), 0u);
  // Each copy says so too.
  for (const auto& c : again.at("groups")[0].at("copies")) EXPECT_EQ(c.at("alreadyLinked"), true);
}

TEST(DuplicateCommands, ACancelledFindAnswersCancelled) {
  Sandbox sb;
  SmallUnits small;
  // Two 5000-byte files of equal content, so the progress total set before hashing is 10000.
  sb.file(".lmstudio/models/pub/a/a.gguf", test::content_of_size(5000, 'a'));
  sb.file(".lmstudio/models/pub/b/b.gguf", test::content_of_size(5000, 'a'));
  std::vector<std::string> notes;
  std::uint64_t total = 0;
  // Stopped as the first file is about to be hashed (a slow scan may name
  // its scanners first).
  WorkToken work;
  // The first callback is given the total byte count and the second each path about to be worked
  // on.
  work.listen({[&](std::uint64_t, std::uint64_t t) { total = t; },
               [&](std::string_view path) {
                 // Notes that are not model files, such as scanner names, are ignored, so the
                 // cancel comes at the first file.
                 if (!path.ends_with(".gguf")) return;
                 notes.emplace_back(path);
                 work.cancel();
               }});
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  CommandContext context = session.context();
  context.work = &work;
  // After the cancel, the command must answer Cancelled, and no second file may be noted.
  Answer answer = execute(*find_command("find_duplicates"), {{"includeLoose", false}}, context);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"Cancelled.\"");
  EXPECT_EQ(total, 10000u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].ends_with(".gguf"));
}

// corvane-cmd runs both commands with the usual unit size of 50,000,000
// bytes; sparse files keep that cheap.
TEST(DuplicateCommands, RunFromCorvaneCmd) {
  Sandbox sb;
  // Two files of exactly 50,000,000 bytes form one group. The third, one byte shorter, differs in
  // size and stays out.
  const fs::path a = sb.sparse(".lmstudio/models/pub/a/a.gguf", 50'000'000);
  const fs::path b = sb.sparse(".lmstudio/models/pub/b/b.gguf", 50'000'000);
  sb.sparse(".lmstudio/models/pub/c/c.gguf", 49'999'999);
  const auto found = test::run_cmd("find_duplicates", R"({"includeLoose":false})");
  ASSERT_EQ(found.exit_code, 0) << found.out;
  const json groups = json::parse(found.out).at("groups");
  ASSERT_EQ(groups.size(), 1u) << found.out;
  EXPECT_EQ(groups[0].at("sizeBytes"), 50'000'000u);
  const std::string sha = groups[0].at("sha256");
  const auto linked =
      test::run_cmd("link_duplicates", json{{"sha256s", {sha}}, {"includeLoose", false}}.dump());
  ASSERT_EQ(linked.exit_code, 0) << linked.out;
  EXPECT_EQ(json::parse(linked.out).at("linked").size(), 1u) << linked.out;
  // Linking keeps both paths at their full size.
  EXPECT_EQ(fs::file_size(a), 50'000'000u);
  EXPECT_EQ(fs::file_size(b), 50'000'000u);
}

}  // namespace
}  // namespace corvane
