#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Sandbox;

// Notes what it was asked to open instead of opening it.
class OpeningDesktop final : public Desktop {
 public:
  // Every target passed to open, in call order.
  std::vector<std::string> opened;
  std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
  Result<void> show_item(const fs::path&) override { return {}; }
  // fetch always fails, so nothing in these tests reaches the network.
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected("none");
  }
  Result<void> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
};

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  // Ten characters plus the terminator fit in the 16-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

class ExportReport : public ::testing::Test {
 protected:
  // Runs export_report with the fixture's desktop and trusted destinations. expect_ok lets a test
  // expect a failure, whose JSON is still parsed and returned.
  json run(const std::string& content, bool expect_ok = true) {
    CommandContext context{desktop, trusted};
    Answer answer = execute(*find_command("export_report"), {{"content", content}}, context);
    EXPECT_EQ(answer.ok, expect_ok) << answer.json;
    return json::parse(answer.json);
  }
  // Every file of the folder, dot files included, by name.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      names.push_back(e.path().filename().string());
    // Sorted so comparisons don't depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  Sandbox sandbox;
  OpeningDesktop desktop;
  TrustedMoveDestinations trusted;
  // Computed once, when the fixture is built, before any export runs.
  const std::string date = today();
};

TEST_F(ExportReport, EachExportGetsANewDatedFileAndNoneIsReplaced) {
  sandbox.dir("Desktop");
  // A report of the old name stays as it is.
  sandbox.file("Desktop/corvane-report.md", "old");
  // Three exports on one day: the first takes the plain dated name, the next two take -2 and -3.
  const json first = run("# first");
  const json second = run("# second");
  const json third = run("# third");
  const fs::path a = sandbox.path("Desktop/corvane-report-" + date + ".md");
  const fs::path b = sandbox.path("Desktop/corvane-report-" + date + "-2.md");
  const fs::path c = sandbox.path("Desktop/corvane-report-" + date + "-3.md");
  EXPECT_EQ(first, (json{{"path", a.string()}, {"inDesktop", true}, {"desktopError", nullptr}}));
  EXPECT_EQ(second["path"], b.string());
  EXPECT_EQ(third["path"], c.string());
  EXPECT_EQ(test::read_all(a), "# first");
  EXPECT_EQ(test::read_all(b), "# second");
  EXPECT_EQ(test::read_all(c), "# third");
  EXPECT_EQ(test::read_all(sandbox.path("Desktop/corvane-report.md")), "old");
  // Nothing written aside is left behind.
  EXPECT_EQ(names_in(sandbox.path("Desktop")),
            (std::vector<std::string>{"corvane-report-" + date + "-2.md",
                                      "corvane-report-" + date + "-3.md",
                                      "corvane-report-" + date + ".md", "corvane-report.md"}));
  // Each saved report is handed to the desktop to open, in the order exported.
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{a.string(), b.string(), c.string()}));
}

TEST_F(ExportReport, WithoutADesktopFolderItGoesToTheHomeFolderAndSaysWhy) {
  // The desktop named in user-dirs.dirs does not exist, so the export falls back to home and gives
  // the reason as desktopError. The missing folder is not created.
  sandbox.file(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  const json answer = run("# report");
  const fs::path saved = sandbox.path("corvane-report-" + date + ".md");
  EXPECT_EQ(answer, (json{{"path", saved.string()},
                          {"inDesktop", false},
                          {"desktopError", "No such file or directory"}}));
  EXPECT_EQ(test::read_all(saved), "# report");
  EXPECT_FALSE(fs::exists(sandbox.path("Schreibtisch")));
}

TEST_F(ExportReport, FailsWithBothPlacesNamedWhenNeitherTakesIt) {
  sandbox.file(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // A read-only home makes the fallback fail with Permission denied after the named desktop failed
  // as missing.
  ASSERT_EQ(::chmod(sandbox.home().c_str(), 0555), 0);
  const json expected = "Cannot save the report to " +
                        sandbox.path("Schreibtisch/corvane-report-" + date + ".md").string() +
                        " (No such file or directory) nor to " +
                        sandbox.path("corvane-report-" + date + ".md").string() +
                        " (Permission denied)";
  // Saved where permission bits stop root too.
  CORVANE_EXPECT_CHILD(test::run_in_child([&]() -> std::string {
    // The child drops file capabilities first, so a run as root is refused too. Any non-empty
    // string returned is the child's failure message.
    if (auto failed = test::drop_file_capabilities(); !failed.empty()) return failed;
    CommandContext context{desktop, trusted};
    Answer answer = execute(*find_command("export_report"), {{"content", "# report"}}, context);
    if (answer.ok) return "the report was saved: " + answer.json;
    if (json::parse(answer.json) != expected) return "the answer was " + answer.json;
    return {};
  }));
  ::chmod(sandbox.home().c_str(), 0755);
}

TEST_F(ExportReport, TheFileIsReadableByAll) {
  sandbox.dir("Desktop");
  // With umask 0, the file keeps exactly the mode the command asks for: 0666 is read and write for
  // all, with no execute bit.
  mode_t old = ::umask(0);
  const json answer = run("x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(answer["path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A link planted at a report's name is never written through: neither the
// dated names of an export nor the single name of a saved report.
TEST_F(ExportReport, ALinkAtAReportNameNeverWritesThroughIt) {
  sandbox.dir("Desktop");
  const fs::path notes = sandbox.file("notes.txt", "my notes");
  // Both the dated name and the plain name are links to a file outside the Desktop.
  const fs::path dated = sandbox.link("Desktop/corvane-report-" + date + ".md", notes);
  const fs::path single = sandbox.link("Desktop/corvane-report.md", notes);
  const json answer = run("# exported");
  // The export passes over the taken dated name and writes the -2 name.
  EXPECT_EQ(answer["path"], sandbox.path("Desktop/corvane-report-" + date + "-2.md").string());
  EXPECT_EQ(test::read_all(answer["path"].get<std::string>()), "# exported");

  CommandContext context{desktop, trusted};
  // save_report uses the single plain name and refuses because that name is a link.
  Answer saved = execute(*find_command("save_report"), {{"content", "# saved"}}, context);
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(json::parse(saved.json),
            single.string() + " is a link; the report was not saved over what it leads to");
  // The link target keeps its text and both links stay links.
  EXPECT_EQ(test::read_all(notes), "my notes");
  EXPECT_TRUE(test::is_link(dated));
  EXPECT_TRUE(test::is_link(single));
}

}  // namespace
}  // namespace corvane
