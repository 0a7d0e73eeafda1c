/*
 * Tests the move-destination picker. The pick_move_destination_folder command asks the desktop's
 * destination picker, passing a start folder and the mounted drives. It remembers the chosen
 * folder's canonical path in .corvane/preferences.json, so later pickers open there, even in a new
 * CommandSession. RecordingDesktop records each start and drive list and answers a preset choice,
 * while its plain picker fails the test if it is used. Other tests call destination_picker_start
 * and mounted_drives_in directly, mount tmpfs in a child process to make real mount points, and
 * check how the preferences file is written, read back and changed by set_preferences and
 * forget_move_destination.
 */
#include "commands/destination_picker.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/preferences.hpp"
#include "support/child.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::run_command;
using test::run_in_child;
using test::Sandbox;
namespace fs = std::filesystem;

// A desktop whose destination picker records where it was asked to open.
class RecordingDesktop final : public Desktop {
 public:
  // The choice every destination pick answers; starts and offered record each call's start folder
  // and drives, in call order.
  std::optional<fs::path> choice;
  std::vector<fs::path> starts;
  std::vector<std::vector<fs::path>> offered;

  // Fails the test if used, since a move's destination must come from the destination picker.
  std::optional<fs::path> pick_folder(const std::string&) override {
    ADD_FAILURE() << "a move's destination is picked with the plain picker";
    return std::nullopt;
  }
  std::optional<fs::path> pick_destination_folder(const std::string&, const fs::path& start,
                                                  const std::vector<fs::path>& drives) override {
    starts.push_back(start);
    offered.push_back(drives);
    return choice;
  }
  Result<void> show_item(const fs::path&) override {
    return std::unexpected("no file manager in tests");
  }
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected("no network in tests");
  }
};

class DestinationPicker : public ::testing::Test {
 protected:
  Sandbox sb;
  RecordingDesktop desktop;
  // Held in an optional so a test can destroy the session and build a new one, as if the window
  // were closed and opened again.
  std::optional<CommandSession> session{std::in_place, desktop};

  // Runs the command with no arguments in the current session; the parsed answer is null on
  // cancel, else the chosen path as given.
  nlohmann::json pick(std::optional<fs::path> choice) {
    desktop.choice = std::move(choice);
    Answer answer = execute(*find_command("pick_move_destination_folder"), nlohmann::json::object(),
                            session->context());
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
  // Where the picker opens with nothing remembered: the first drive, else home.
  fs::path first_start() const {
    // Matches the picker's rule for an empty memory, so the expected start holds whether or not
    // the machine has drives mounted.
    const auto drives = mounted_drives();
    return drives.empty() ? sb.home() : drives.front();
  }
  fs::path preferences_file() const { return sb.path(".corvane/preferences.json"); }
};

TEST_F(DestinationPicker, OpensAtARealFolderThenAtTheLastDestinationEvenInALaterRun) {
  const fs::path archive = sb.dir("drives/archive");
  // A cancel: nothing is remembered.
  EXPECT_EQ(pick(std::nullopt), nullptr);
  EXPECT_EQ(pick(archive), archive.string());
  // The window is closed and opened again: the preferences remember.
  session.reset();
  session.emplace(desktop);
  EXPECT_EQ(pick(std::nullopt), nullptr);
  // The first two picks both open at the default start, because the archive was chosen during the
  // second; the third, in the new session, opens at the archive.
  EXPECT_EQ(desktop.starts,
            (std::vector<fs::path>{first_start(), first_start(), fs::canonical(archive)}));
  // Every pick is offered the drives mounted at the time.
  for (const auto& drives : desktop.offered) EXPECT_EQ(drives, mounted_drives());
}

TEST_F(DestinationPicker, RemembersTheCanonicalFolderInThePreferencesFile) {
  const fs::path real = sb.dir("drives/archive");
  const fs::path link = sb.link("archive-link", real);
  // The answer keeps the link as chosen, but the preferences hold its canonical target.
  EXPECT_EQ(pick(link), link.string());
  EXPECT_EQ(load_preferences(sb.path(".corvane")).last_move_destination,
            fs::canonical(real).string());
  // The file is indented, with includeLoose written before lastMoveDestination.
  EXPECT_EQ(read_all(preferences_file()),
            "{\n  \"includeLoose\": false,\n  \"lastMoveDestination\": " +
                nlohmann::json(fs::canonical(real).string()).dump() + "\n}");
}

TEST_F(DestinationPicker, TheLooseSwitchKeepsTheRememberedDestination) {
  const fs::path archive = sb.dir("drives/archive");
  pick(archive);
  const std::string remembered = nlohmann::json(fs::canonical(archive).string()).dump();
  // The answer holds every preference, including unusedMonths 3 and empty pinnedModels, which are
  // not in the file.
  EXPECT_EQ(run_command("set_preferences", {{"includeLoose", true}}).json,
            R"({"includeLoose":true,"lastMoveDestination":)" + remembered +
                R"(,"unusedMonths":3,"pinnedModels":[]})");
  EXPECT_EQ(run_command("get_preferences").json, R"({"includeLoose":true,"lastMoveDestination":)" +
                                                     remembered +
                                                     R"(,"unusedMonths":3,"pinnedModels":[]})");
  const Preferences prefs = load_preferences(sb.path(".corvane"));
  EXPECT_TRUE(prefs.include_loose);
  EXPECT_EQ(prefs.last_move_destination, fs::canonical(archive).string());
  pick(std::nullopt);
  // After the switch changed, the picker still opens at the archive.
  EXPECT_EQ(desktop.starts.back(), fs::canonical(archive));
}

TEST_F(DestinationPicker, ACancelOrARefusedChoiceForgetsNothing) {
  const fs::path archive = sb.dir("drives/archive");
  pick(archive);
  pick(std::nullopt);
  // A file is not a destination: the command fails, and neither this nor the cancel before it
  // changes what is remembered.
  desktop.choice = sb.file("not-a-folder", "x");
  EXPECT_FALSE(execute(*find_command("pick_move_destination_folder"), nlohmann::json::object(),
                       session->context())
                   .ok);
  EXPECT_EQ(load_preferences(sb.path(".corvane")).last_move_destination,
            fs::canonical(archive).string());
}

TEST_F(DestinationPicker, ADestinationThatIsGoneOpensWhereNothingWasRemembered) {
  const fs::path archive = sb.dir("drives/archive");
  pick(archive);
  // With the remembered folder removed, the next pick opens where it opens with nothing
  // remembered.
  ASSERT_EQ(::rmdir(archive.c_str()), 0);
  pick(std::nullopt);
  EXPECT_EQ(desktop.starts.back(), first_start());
}

TEST(DestinationPickerStart, PrefersTheLastFolderThenADriveThenHome) {
  Sandbox sb;
  const fs::path last = sb.dir("last");
  const fs::path drive = sb.dir("drive");
  const fs::path home = sb.home();
  const fs::path file = sb.file("file", "x");
  struct Case {
    const char* name;
    std::string last;
    std::vector<fs::path> drives;
    std::optional<fs::path> home;
    fs::path start;
  };
  // The last folder counts only when it is an absolute path to an existing folder; otherwise the
  // first drive, then an existing home, then "/".
  const Case cases[] = {
      {"the last folder", last.string(), {drive}, home, last},
      {"nothing remembered", "", {drive}, home, drive},
      {"the last folder gone", sb.path("gone").string(), {drive}, home, drive},
      {"the last one a file", file.string(), {drive}, home, drive},
      {"a relative path", "last", {drive}, home, drive},
      {"no drive", "", {}, home, home},
      {"no home", "", {}, std::nullopt, "/"},
      {"a home that is gone", "", {}, sb.path("gone"), "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(destination_picker_start(c.last, c.drives, c.home), c.start);
  }
}

std::string mount_tmpfs(const fs::path& at) {
  // Mounts a 1 MB tmpfs at the folder; the answer is empty on success, else the errno text.
  if (::mount("corvane-test", at.c_str(), "tmpfs", 0, "size=1m") != 0)
    return "cannot mount on " + at.native() + ": " + std::strerror(errno);
  return {};
}

// Only folders that are mount points are drives: not plain folders, files,
// links to a mount, or anything deeper down.
TEST(MountedDrives, OnlyTheMountPointsRightInsideEachRoot) {
  Sandbox sb;
  const fs::path media = sb.dir("media/alice");
  const fs::path mnt = sb.dir("mnt");
  sb.dir("media/alice/plain");
  sb.file("media/alice/file", "x");
  sb.dir("mnt/deep/inside");
  sb.link("mnt/link-to-drive", media / "usb");
  sb.dir("media/alice/usb");
  sb.dir("media/alice/archive");
  sb.dir("mnt/data");
  // Before any mount none of these folders is a drive, and the missing root is skipped without
  // error.
  EXPECT_EQ(mounted_drives_in({media, mnt, sb.path("missing")}), std::vector<fs::path>{});
  // The mounts are made in a child process; its function answers an empty string when the check
  // holds, else text for the failure.
  CORVANE_EXPECT_CHILD(run_in_child(
      [&]() -> std::string {
        for (const fs::path& at :
             {media / "usb", media / "archive", mnt / "data", mnt / "deep" / "inside"})
          if (auto failed = mount_tmpfs(at); !failed.empty()) return failed;
        // Sorted by path; deep/inside is two levels down and link-to-drive is a link, so neither
        // is listed.
        const std::vector<fs::path> expected{media / "archive", media / "usb", mnt / "data"};
        const auto found = mounted_drives_in({media, mnt, sb.path("missing")});
        if (found != expected) {
          std::string text = "found:";
          for (const auto& f : found) text += " " + f.native();
          return text;
        }
        return {};
      },
      true));
}

TEST(PreferencesFile, TheLastDestinationComesAfterTheSwitchAndReadsBack) {
  Sandbox sb;
  const fs::path folder = sb.path(".corvane");
  // The file holds just these two keys, in this order.
  ASSERT_TRUE(save_preferences(
      folder, {.include_loose = true, .last_move_destination = "/media/alice/archive"}));
  EXPECT_EQ(read_all(folder / "preferences.json"),
            "{\n  \"includeLoose\": true,\n  \"lastMoveDestination\": \"/media/alice/archive\"\n}");
  const Preferences prefs = load_preferences(folder);
  EXPECT_TRUE(prefs.include_loose);
  EXPECT_EQ(prefs.last_move_destination, "/media/alice/archive");
  // A value of another type is no destination; the switch still reads.
  sb.file(".corvane/preferences.json", R"({"includeLoose":true,"lastMoveDestination":7})");
  EXPECT_EQ(load_preferences(folder).last_move_destination, "");
  EXPECT_TRUE(load_preferences(folder).include_loose);
}

TEST_F(DestinationPicker, ForgettingTheDestinationKeepsTheSwitches) {
  const fs::path archive = sb.dir("drives/archive");
  pick(archive);
  ASSERT_TRUE(run_command("set_preferences", {{"includeLoose", true}}).ok);
  // Forgetting answers null; lastMoveDestination reads back as null while includeLoose stays true.
  EXPECT_EQ(run_command("forget_move_destination").json, "null");
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
  // Nothing remembered: forgetting again is no error.
  EXPECT_EQ(run_command("forget_move_destination").json, "null");
  // The picker opens where it opens when nothing was remembered.
  pick(std::nullopt);
  // After forgetting, the picker no longer opens at the archive.
  EXPECT_NE(desktop.starts.back(), fs::canonical(archive));
}

}  // namespace
}  // namespace corvane
