/*
 * Checks, for two stored files in the data folder, how an unreadable copy is handled. Reading
 * alone leaves it in place; a change that saves the file sets it aside under a new name; and
 * exactly one later scan reports it in its errors. scan_errors runs a scan in a fresh session and
 * returns its errors. kept_files finds the set-aside copies by name prefix. The test is
 * parameterised over the restore log and the custom folder list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/custom_paths.hpp"
#include "reclaim/trash_log.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<std::string> scan_errors() {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  auto answer = execute(*find_command("scan_all"), {{"includeLoose", false}}, session.context());
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json).at("errors").get<std::vector<std::string>>();
}

// Only direct entries of .corvane are matched, by the start of their name.
std::vector<fs::path> kept_files(const Sandbox& s, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(s.path(".corvane")))
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path());
  return out;
}

struct KeptCase {
  const char* name;
  const char* stored;  // the stored file's name in the data folder
  const char* kept_prefix;
  // The words the expected error begins with.
  const char* what;
};

class KeptAsideIsReportedOnce : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptAsideIsReportedOnce, ByTheNextScanOnly) {
  const KeptCase& c = GetParam();
  Sandbox s;
  // Truncated JSON, so the stored file cannot be read.
  s.file(std::string(".corvane/") + c.stored, "[{\"broken\": ");
  // Nothing was kept aside yet: reading alone changes nothing.
  EXPECT_TRUE(scan_errors().empty());
  // A change saves the file, keeping the unreadable one aside.
  if (std::string_view(c.stored) == "trash_log.json") {
    // The restore log goes aside only at the user's word.
    auto aside = set_aside_trash_log();
    ASSERT_TRUE(aside) << aside.error().message;
  } else {
    // Adding a custom folder saves the list, which sets the unreadable one aside.
    auto added = add_custom_path(s.dir("models").native());
    ASSERT_TRUE(added) << added.error().message;
  }
  const auto kept = kept_files(s, c.kept_prefix);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(scan_errors(),
            std::vector<std::string>{std::string(c.what) + " could not be read; it was kept as " +
                                     kept[0].native()});
  // A second scan reports nothing: the note is given only once.
  EXPECT_TRUE(scan_errors().empty());
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(StoredFiles, KeptAsideIsReportedOnce,
                         ::testing::Values(KeptCase{"RestoreLog", "trash_log.json",
                                                    "trash_log.json.corrupt-", "The restore log"},
                                           KeptCase{"CustomFolderList", "custom_paths.json",
                                                    "custom_paths.json.bak",
                                                    "The custom folder list"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
