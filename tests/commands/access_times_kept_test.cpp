// Corvane's own reads of model bytes leave the files' access times as they
// were: those times are how a user (and Corvane's own lastUsed) tells a
// model in use from one forgotten. The times set here are two years old, so
// a plain read would move them even under relatime.
#include <gtest/gtest.h>

#include <ctime>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "support/access_time.hpp"
#include "support/duplicate_home.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::atime_of;
using test::DuplicateHome;
using test::Sandbox;
using test::set_atime;
using test::SmallUnits;
namespace fs = std::filesystem;
using json = nlohmann::json;

json run(std::string_view name, const json& args) {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  Answer answer = execute(*find_command(name), args, session.context());
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

TEST(AccessTimesKept, AScanFindingAndLinkingDuplicatesReadWithoutTouchingThem) {
  Sandbox sb;
  SmallUnits small;
  DuplicateHome h(sb);
  // Two large files of one size: the scan reads the start of each to tell
  // likely duplicates.
  const fs::path a = sb.sparse(".lmstudio/models/pub/a/a.gguf", 50'000'000);
  const fs::path b = sb.sparse(".lmstudio/models/pub/b/b.gguf", 50'000'000);
  const std::int64_t long_ago = std::time(nullptr) - 2 * 365 * 86'400;
  const std::vector<fs::path> files = {h.ollama_blob, h.lmstudio_file, h.hub_blob, a, b};
  for (const fs::path& f : files) set_atime(f, long_ago);
  auto expect_kept = [&](const char* after) {
    for (const fs::path& f : files) EXPECT_EQ(atime_of(f), long_ago) << f << " after " << after;
  };

  const json scan = run("scan_all", {{"includeLoose", false}});
  expect_kept("a scan");
  std::size_t hashed = 0;
  for (const auto& m : scan.at("models")) {
    if (m.at("partialHash").is_string()) ++hashed;
    if (m.at("primaryPath") == a.native()) {
      EXPECT_EQ(m.at("lastUsed"), long_ago);
    }
  }
  EXPECT_EQ(hashed, 2u) << "the scan read no file, so tells nothing";

  const json found = run("find_duplicates", {{"includeLoose", false}});
  ASSERT_EQ(found.at("groups").size(), 2u) << found;
  expect_kept("find_duplicates");

  const json linked = run("link_duplicates", {{"sha256s", {h.sha}}, {"includeLoose", false}});
  EXPECT_EQ(linked.at("linked").size(), 2u) << linked;
  expect_kept("link_duplicates");
}

TEST(AccessTimesKept, AModelTrashedAndRestoredKeepsWhenItWasLastRead) {
  Sandbox sb;
  const fs::path model = sb.sparse(".lmstudio/models/pub/a/a.gguf", 1000);
  const std::int64_t long_ago = std::time(nullptr) - 2 * 365 * 86'400;
  set_atime(model, long_ago);
  std::string id;
  const json scan = run("scan_all", {{"includeLoose", false}});
  for (const auto& m : scan.at("models"))
    if (m.at("primaryPath") == model.native()) id = m.at("id");
  ASSERT_FALSE(id.empty());
  const json trashed = run("move_models_to_trash", {{"modelIds", {id}}, {"includeLoose", false}});
  ASSERT_EQ(trashed.at("success"), true) << trashed;
  const json restored = run("restore_many_from_trash", {{"entryIds", trashed.at("entryIds")}});
  EXPECT_EQ(atime_of(model), long_ago) << restored;
}

}  // namespace
}  // namespace corvane
