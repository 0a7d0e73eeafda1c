/*
 * Tests the launchers used to open a URL or path with the default application. The first tests
 * check the list that default_app_launchers returns: its order and each program's arguments, with
 * and without WSL. The rest run open_with_default_app against fake launcher scripts that make up
 * the whole PATH. They check which launchers ran, with which arguments, and what error is reported
 * when none succeeds.
 */
#include "commands/launcher.hpp"

#include <gtest/gtest.h>

#include "commands/fake_launchers.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::FakeLaunchers;
using test::Sandbox;
using Args = std::vector<std::string>;

TEST(Launcher, OrderAndArgumentsForAUrl) {
  // The second argument is false here and true in the WSL cases below.
  auto launchers = default_app_launchers("https://corvane.app", false);
  std::vector<std::string> programs;
  for (const auto& l : launchers) programs.push_back(l.program);
  EXPECT_EQ(programs,
            (Args{"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"}));
  EXPECT_EQ(launchers[0].args, (Args{"https://corvane.app"}));
  EXPECT_EQ(launchers[1].args, (Args{"open", "https://corvane.app"}));
  EXPECT_EQ(launchers[2].args, (Args{"https://corvane.app"}));
  // The three kde-open variants get -- before the target.
  for (std::size_t i = 3; i < 6; ++i)
    EXPECT_EQ(launchers[i].args, (Args{"--", "https://corvane.app"}));
}

TEST(Launcher, PathBeginningWithDashIsNotReadAsAnOption) {
  // A leading dash could be taken as an option. Launchers without -- get ./ in front, while those
  // with -- get the name as it is.
  auto launchers = default_app_launchers("-report.md", false);
  EXPECT_EQ(launchers[0].args, (Args{"./-report.md"}));
  EXPECT_EQ(launchers[1].args, (Args{"open", "./-report.md"}));
  EXPECT_EQ(launchers[2].args, (Args{"./-report.md"}));
  EXPECT_EQ(launchers[3].args, (Args{"--", "-report.md"}));
}

TEST(Launcher, WindowsSideComesFirstUnderWsl) {
  auto launchers = default_app_launchers("https://corvane.app", true);
  // Under WSL, wslview is added ahead of the six others, making seven.
  ASSERT_EQ(launchers.size(), 7u);
  EXPECT_EQ(launchers[0].program, "wslview");
  EXPECT_EQ(launchers[1].program, "xdg-open");
}

TEST(Launcher, FirstSuccessfulLauncherWins) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  fakes.exits("xdg-open", 0);
  fakes.exits("gio", 0);
  // Launchers are tried in order and stop at the first success, so gio never runs.
  ASSERT_TRUE(open_with_default_app("https://corvane.app/x"));
  EXPECT_EQ(fakes.args_of("xdg-open"), (Args{"https://corvane.app/x"}));
  EXPECT_FALSE(fakes.args_of("gio"));
}

TEST(Launcher, FailingLauncherFallsBackToTheNext) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  fakes.exits("xdg-open", 1);
  fakes.exits("gio", 0);
  fakes.exits("gnome-open", 0);
  // xdg-open's exit status of 1 sends the call on to gio, which succeeds, so gnome-open is not
  // reached.
  ASSERT_TRUE(open_with_default_app("mailto:someone@example.com"));
  EXPECT_EQ(fakes.args_of("xdg-open"), (Args{"mailto:someone@example.com"}));
  EXPECT_EQ(fakes.args_of("gio"), (Args{"open", "mailto:someone@example.com"}));
  EXPECT_FALSE(fakes.args_of("gnome-open"));
}

TEST(Launcher, MissingLaunchersAreSkipped) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  // Only kde-open5 exists; the four launchers before it are missing and skipped.
  fakes.exits("kde-open5", 0);
  ASSERT_TRUE(open_with_default_app("https://corvane.app"));
  EXPECT_EQ(fakes.args_of("kde-open5"), (Args{"--", "https://corvane.app"}));
}

TEST(Launcher, EveryLauncherFailingReportsTheLastFailure) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5"})
    fakes.exits(name, 1);
  fakes.exits("kde-open", 3);
  auto outcome = open_with_default_app("https://corvane.app");
  ASSERT_FALSE(outcome);
  // With every launcher failing, the error is that of kde-open, the last one tried, with its own
  // status of 3.
  EXPECT_EQ(outcome.error().message, "Launcher kde-open failed with exit status: 3");
  // Earlier failing launchers did run.
  EXPECT_EQ(fakes.args_of("kde-open6"), (Args{"--", "https://corvane.app"}));
}

TEST(Launcher, NoLauncherAtAllFails) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  auto outcome = open_with_default_app("https://corvane.app");
  ASSERT_FALSE(outcome);
  // With no launcher on PATH, the error is about kde-open, the last one tried, which could not be
  // started.
  EXPECT_EQ(outcome.error().message, "Cannot start kde-open: No such file or directory");
}

TEST(Launcher, LauncherStillRunningCountsAsStarted) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  // xdg-open sleeps for three seconds. Its arguments are awaited because the script may not have
  // written them when the call returns.
  fakes.keeps_running("xdg-open");
  fakes.exits("gio", 0);
  ASSERT_TRUE(open_with_default_app("https://corvane.app"));
  EXPECT_EQ(fakes.wait_for_args("xdg-open"), (Args{"https://corvane.app"}));
  EXPECT_FALSE(fakes.args_of("gio"));
}

TEST(Launcher, LauncherGetsNoStandardStreamsOfOurs) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  fakes.records_streams("xdg-open");
  ASSERT_TRUE(open_with_default_app("https://corvane.app"));
  // All three standard streams of the launcher point to /dev/null.
  EXPECT_EQ(fakes.streams_of("xdg-open"), (Args{"/dev/null", "/dev/null", "/dev/null"}));
}

TEST(Launcher, WslAsksTheWindowsSideFirst) {
  Sandbox sandbox;
  FakeLaunchers fakes(sandbox);
  // The WSL_DISTRO_NAME variable selects the WSL order here.
  sandbox.set_env("WSL_DISTRO_NAME", "Debian");
  fakes.exits("wslview", 0);
  fakes.exits("xdg-open", 0);
  ASSERT_TRUE(open_with_default_app("https://corvane.app"));
  EXPECT_EQ(fakes.args_of("wslview"), (Args{"https://corvane.app"}));
  EXPECT_FALSE(fakes.args_of("xdg-open"));
}

}  // namespace
}  // namespace corvane
