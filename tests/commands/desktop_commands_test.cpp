/*
 * Tests the desktop commands against a ScriptedDesktop, whose picker, show and fetch answers each
 * test sets. Opening links and files goes to launcher programs that FakeLaunchers replaces,
 * recording their arguments and exit codes. The DesktopCommands fixture gives each test a fresh
 * Sandbox, launchers, desktop and trusted destinations. Its run looks a command up by name and
 * executes it with a context built from that desktop. Covered are the link scheme filter, saving
 * the report in the desktop folder, revealing an item with a fallback to opening its folder, the
 * update check with its size cap and nesting limit, and the folder picker.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/fake_launchers.hpp"
#include "commands/registry.hpp"
#include "core/product.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::FakeLaunchers;
using test::Sandbox;
using Args = std::vector<std::string>;

// A desktop whose answers the test sets; opening goes to the real launchers
// (which the tests replace with fakes on PATH).
class ScriptedDesktop : public Desktop {
 public:
  // Answers set by the test, and records of every call, in call order.
  std::optional<std::filesystem::path> picked;
  std::vector<std::string> picker_titles;
  std::vector<std::filesystem::path> shown;
  Result<void> show_outcome;
  // Starts as an error, so a test that never sets a body sees a failed fetch rather than an empty
  // one.
  Result<std::string> fetched = std::unexpected("unset");
  std::vector<std::pair<std::string, std::size_t>> fetches;

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    picker_titles.push_back(title);
    return picked;
  }
  Result<void> show_item(const std::filesystem::path& item) override {
    shown.push_back(item);
    return show_outcome;
  }
  Result<std::string> fetch(const std::string& url, std::size_t max) override {
    fetches.emplace_back(url, max);
    return fetched;
  }
};

class DesktopCommands : public ::testing::Test {
 protected:
  // A new context is built on each call from the fixture's desktop and trusted destinations, so
  // what the desktop records carries over between runs in one test.
  Answer run(const char* name, nlohmann::json args = nlohmann::json::object()) {
    const Command* command = find_command(name);
    EXPECT_NE(command, nullptr) << name;
    CommandContext context{desktop, trusted};
    return execute(*command, args, context);
  }
  // Errors are answered as a JSON string, so the expected text is encoded the same way, quotes and
  // escapes included.
  static std::string error_json(const std::string& text) { return nlohmann::json(text).dump(); }

  Sandbox sandbox;
  // FakeLaunchers takes the sandbox, which must therefore be declared, and so built, before it.
  FakeLaunchers launchers{sandbox};
  ScriptedDesktop desktop;
  TrustedMoveDestinations trusted;
};

TEST_F(DesktopCommands, PlatformNameIsLinux) {
  // An unknown argument is ignored.
  auto answer = run("platform_name", {{"anything", 1}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"linux\"");
}

TEST_F(DesktopCommands, OpenExternalRefusesEverythingButHttpsAndMailto) {
  launchers.exits("xdg-open", 0);
  // Refused: plain http, upper-case schemes, https without "//" after the colon, file and
  // javascript links, the empty string and a leading space; the scheme check is exact and
  // case-sensitive.
  for (const char* url :
       {"http://corvane.app", "HTTPS://corvane.app", "https:", "https:/x", "Mailto:a@b.c",
        "file:///etc/passwd", "javascript:alert(1)", "", " https://x"}) {
    auto answer = run("open_external", {{"url", url}});
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.json, error_json("Only https and mailto links can be opened")) << url;
  }
  // No launcher ran for any refused link.
  EXPECT_FALSE(launchers.any_ran());
}

TEST_F(DesktopCommands, OpenExternalStartsTheLauncherForHttpsAndMailto) {
  launchers.exits("xdg-open", 0);
  // "mailto:" with nothing after it is accepted; each link is passed as the launcher's only
  // argument.
  for (const char* url : {"https://corvane.app/download", "mailto:", "mailto:hello@corvane.app"}) {
    auto answer = run("open_external", {{"url", url}});
    EXPECT_TRUE(answer.ok) << url;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(launchers.args_of("xdg-open"), (Args{url}));
  }
}

TEST_F(DesktopCommands, OpenExternalReportsTheLauncherFailure) {
  // Every launcher exits with 4; the answer names kde-open, the last of this list, with that
  // status.
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"})
    launchers.exits(name, 4);
  auto answer = run("open_external", {{"url", "https://corvane.app"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, error_json("Launcher kde-open failed with exit status: 4"));
}

TEST_F(DesktopCommands, SaveReportWritesTheExactBytesAndOpensTheFile) {
  launchers.exits("xdg-open", 0);
  sandbox.dir("Desktop");
  // Markdown, a CRLF, a four-byte character and no final newline, all of which must be written
  // byte for byte.
  const std::string content = "# Corvane report\n\n| a | b |\r\n\xF0\x9F\x98\x80 no final newline";
  auto answer = run("save_report", {{"content", content}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto target = sandbox.path("Desktop/corvane-report.md");
  // The answer is the saved file's path as a JSON string, and that same path is handed to the
  // launcher.
  EXPECT_EQ(answer.json, nlohmann::json(target.string()).dump());
  EXPECT_EQ(test::read_all(target), content);
  EXPECT_EQ(launchers.args_of("xdg-open"), (Args{target.string()}));
}

TEST_F(DesktopCommands, SaveReportTwiceReplacesTheFirst) {
  sandbox.dir("Desktop");
  auto first = run("save_report", {{"content", "a much longer first report\n"}});
  auto second = run("save_report", {{"content", "second"}});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  // Both saves answer the same path, and the shorter second content leaves no tail of the first,
  // so the file is truncated.
  EXPECT_EQ(first.json, second.json);
  EXPECT_EQ(test::read_all(sandbox.path("Desktop/corvane-report.md")), "second");
}

TEST_F(DesktopCommands, SaveReportWithEmptyContentWritesAnEmptyFile) {
  // An existing report is truncated to nothing by empty content.
  sandbox.file("Desktop/corvane-report.md", "old report");
  auto answer = run("save_report", {{"content", ""}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(test::read_all(sandbox.path("Desktop/corvane-report.md")), "");
}

TEST_F(DesktopCommands, SaveReportCreatesTheFileReadableByAll) {
  sandbox.dir("Desktop");
  // With umask 0 the new file shows the mode it was created with; the second save, under 022, must
  // leave that mode alone.
  mode_t old = ::umask(0);
  auto answer = run("save_report", {{"content", "x"}});
  ::umask(022);
  run("save_report", {{"content", "y"}});  // an existing file keeps its mode
  ::umask(old);
  ASSERT_TRUE(answer.ok);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("Desktop/corvane-report.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(DesktopCommands, SaveReportIntoAMissingDesktopFailsAndWritesNothing) {
  // user-dirs.dirs names Schreibtisch as the desktop, but that folder does not exist.
  sandbox.file(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  auto answer = run("save_report", {{"content", "x"}});
  EXPECT_FALSE(answer.ok);
  // The save fails with the system's text; the folder is not created, there is no fallback to
  // Desktop, and nothing is opened.
  EXPECT_EQ(answer.json, error_json("No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("Schreibtisch")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("Desktop/corvane-report.md")));
  EXPECT_FALSE(launchers.any_ran());
}

TEST_F(DesktopCommands, SaveReportFollowsTheConfiguredDesktop) {
  sandbox.file(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  sandbox.dir("Schreibtisch");
  auto answer = run("save_report", {{"content", "x"}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(test::read_all(sandbox.path("Schreibtisch/corvane-report.md")), "x");
}

TEST_F(DesktopCommands, SaveReportSucceedsWhenNothingOpensIt) {
  sandbox.dir("Desktop");
  // A failing launcher after the write does not make the save fail.
  launchers.exits("xdg-open", 1);
  auto answer = run("save_report", {{"content", "x"}});
  EXPECT_TRUE(answer.ok) << answer.json;
}

TEST_F(DesktopCommands, RevealShowsTheCanonicalItem) {
  auto model = sandbox.file("models/a.gguf", "x");
  // A link to the model, plus an extra argument that is ignored.
  auto link = sandbox.link("link.gguf", model);
  auto answer = run("reveal_in_finder", {{"path", link.string()}, {"extra", true}});
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  ASSERT_EQ(desktop.shown.size(), 1u);
  // The item shown is the link's canonical target, not the link.
  EXPECT_EQ(desktop.shown[0], std::filesystem::canonical(model));
}

TEST_F(DesktopCommands, RevealOfAMissingItemFailsWithTheSystemText) {
  auto answer = run("reveal_in_finder", {{"path", sandbox.path("gone.gguf").string()}});
  EXPECT_FALSE(answer.ok);
  // The answer is "Cannot show the file: " plus the system's text, and show_item is never called.
  EXPECT_EQ(answer.json, error_json("Cannot show the file: No such file or directory"));
  EXPECT_TRUE(desktop.shown.empty());
}

// Without a file manager on the bus the folder opens with the default
// handler for folders: the file's own folder, or the folder shown itself.
TEST_F(DesktopCommands, RevealWithoutAFileManagerOpensTheFolder) {
  const auto file = sandbox.file("models/pub/a.gguf", "x");
  const auto folder = sandbox.dir("models/hub-repo");
  struct Case {
    std::filesystem::path shown;
    std::filesystem::path opened;
  };
  launchers.exits("xdg-open", 0);
  // For a file its parent folder is opened, for a folder the folder itself, each by its canonical
  // path.
  for (const Case& c : {Case{file, file.parent_path()}, Case{folder, folder}}) {
    desktop.show_outcome =
        std::unexpected("The name org.freedesktop.FileManager1 was not provided");
    auto answer = run("reveal_in_finder", {{"path", c.shown.string()}});
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(launchers.args_of("xdg-open"), (Args{std::filesystem::canonical(c.opened).string()}));
  }
}

TEST_F(DesktopCommands, RevealWithNothingToOpenTheFolderSaysSoPlainly) {
  const auto file = sandbox.file("a.gguf");
  // Every launcher fails, so the folder fallback fails as well.
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"})
    launchers.exits(name, 4);
  desktop.show_outcome = std::unexpected(
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable");
  auto answer = run("reveal_in_finder", {{"path", file.string()}});
  EXPECT_FALSE(answer.ok);
  // The answer names the canonical file, while xdg-open was still asked for its parent folder
  // first.
  EXPECT_EQ(answer.json, error_json("No file manager is installed to show " +
                                    std::filesystem::canonical(file).string()));
  EXPECT_EQ(launchers.args_of("xdg-open"),
            (Args{std::filesystem::canonical(file).parent_path().string()}));
}

// The headless tool has no desktop: its failure is told plainly too.
TEST(HeadlessDesktop, OpensNoFolder) {
  HeadlessDesktop desktop;
  // The headless desktop answers failure when asked to open the root folder.
  EXPECT_FALSE(desktop.open_folder("/"));
}

TEST_F(DesktopCommands, CheckUpdateAsksForTheManifestWithTheCap) {
  // The fetched body is answered as the command's result.
  desktop.fetched = R"({"version":"0.4.1"})";
  auto answer = run("check_update");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"version":"0.4.1"})");
  ASSERT_EQ(desktop.fetches.size(), 1u);
  EXPECT_EQ(desktop.fetches[0].first, "https://corvane.app/version.json");
  // The cap passed to fetch is 10 × 1024 × 1024 bytes.
  EXPECT_EQ(desktop.fetches[0].second, 10'485'760u);
}

TEST_F(DesktopCommands, CheckUpdateAnswersMembersInKeyOrder) {
  // Leading and trailing white space and a nested extra member, in unsorted key order.
  desktop.fetched =
      " {\"version\": \"1.0.0\", \"notes\": \"Faster\",\n \"download_url\": "
      "\"https://corvane.app/d\", \"extra\": {\"z\": [1, 2.5, null], \"a\": true}} \n";
  auto answer = run("check_update");
  EXPECT_TRUE(answer.ok);
  // The answer is compact JSON with keys sorted at every level, and 2.5 and null keep their form.
  EXPECT_EQ(answer.json,
            R"({"download_url":"https://corvane.app/d","extra":{"a":true,"z":[1,2.5,null]},)"
            R"("notes":"Faster","version":"1.0.0"})");
}

TEST_F(DesktopCommands, CheckUpdateFailsOnInvalidJsonOrTrailingText) {
  // Empty, not JSON, trailing text after a valid object, and a cut-off object: each fails with
  // text holding "parse error".
  for (const char* body : {"", "not json", "{\"version\":\"1.0.0\"} trailing", "{\"version\":"}) {
    desktop.fetched = body;
    auto answer = run("check_update");
    EXPECT_FALSE(answer.ok) << body;
    EXPECT_NE(answer.json.find("parse error"), std::string::npos) << answer.json;
  }
}

TEST_F(DesktopCommands, CheckUpdatePassesOnTheFetchFailure) {
  // The fetch's own error text is passed on unchanged, as a JSON string.
  desktop.fetched = std::unexpected("Not Found");
  auto answer = run("check_update");
  EXPECT_EQ(answer.json, error_json("Not Found"));
}

// Depth 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST_F(DesktopCommands, CheckUpdateRefusesAManifestNestedDeeperThan64Levels) {
  const std::string refused = error_json("The update manifest is nested more than 64 levels deep");
  // About 100 KB, deep enough to overflow the stack if it were read.
  for (const std::string& body :
       {nested_arrays(50'000), nested_objects(50'000), nested_arrays(65),
        "{\"v\":" + nested_arrays(64) + "}", nested_arrays(50'000).substr(0, 50'000)}) {
    desktop.fetched = body;
    auto answer = run("check_update");
    EXPECT_FALSE(answer.ok) << body.substr(0, 80);
    EXPECT_EQ(answer.json, refused) << body.substr(0, 80);
  }
}

TEST_F(DesktopCommands, CheckUpdateTakesNestingUpTo64LevelsAndIgnoresBracketsInText) {
  // Brackets that must not be counted as nesting.
  const std::string brackets(100, '[');
  for (const std::string& body :
       {nested_arrays(64), nested_objects(64), "{\"v\":" + nested_arrays(63) + "}",
        "{\"notes\":\"" + brackets + "\"}", "{\"notes\":\"\\\"" + brackets + "\\\\\"}"}) {
    desktop.fetched = body;
    auto answer = run("check_update");
    EXPECT_TRUE(answer.ok) << body.substr(0, 80) << answer.json;
    // The answer equals nlohmann's compact dump of the same body.
    EXPECT_EQ(answer.json, nlohmann::json::parse(body).dump()) << body.substr(0, 80);
  }
}

TEST_F(DesktopCommands, PickFolderAnswersTheChoiceOrNull) {
  // With no folder picked the answer is null.
  auto answer = run("pick_folder");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  // The path's last byte is not valid UTF-8; the answer replaces it so the result is still valid
  // JSON text.
  desktop.picked = std::filesystem::path("/media/disk/models\xff");
  answer = run("pick_folder");
  EXPECT_EQ(answer.json, "\"/media/disk/models\xEF\xBF\xBD\"");
  // Both picks use the same fixed title.
  EXPECT_EQ(desktop.picker_titles, (Args{"Select a folder to scan for AI models",
                                         "Select a folder to scan for AI models"}));
}

}  // namespace
}  // namespace corvane
