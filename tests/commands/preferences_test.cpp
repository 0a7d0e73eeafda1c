/*
 * Checks that the preference commands answer all four preferences in one JSON object, keep the
 * choices in .corvane/preferences.json inside the sandbox, and fall back to the defaults when that
 * file cannot be used. Each set is followed by a read of the answer and often of the file, so both
 * the stored text and what a later get_preferences returns are pinned down. After a refused input
 * the test reads again, which shows that a failed set leaves the stored values as they were.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::read_all;
using test::run_command;
using test::Sandbox;

TEST(PreferenceCommands, TheLooseSwitchIsRememberedInTheDataFolder) {
  Sandbox s;
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":false,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");

  EXPECT_EQ(
      run_command("set_preferences", {{"includeLoose", true}}).json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
  // Only includeLoose is written here; the other three fields appear in the answer but stay out of
  // the file while at their defaults.
  EXPECT_EQ(read_all(s.path(".corvane/preferences.json")), "{\n  \"includeLoose\": true\n}");
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");

  // A string where a boolean is wanted makes the command fail, and the read after it shows true
  // still held.
  EXPECT_FALSE(run_command("set_preferences", {{"includeLoose", "yes"}}).ok);
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
}

TEST(PreferenceCommands, TheUnusedFilterSpanIsRememberedBesideTheSwitch) {
  Sandbox s;
  EXPECT_EQ(
      run_command("set_unused_months", {{"months", 12}}).json,
      R"({"includeLoose":false,"lastMoveDestination":null,"unusedMonths":12,"pinnedModels":[]})");
  // Setting the span writes includeLoose too, with its false value, ahead of unusedMonths.
  EXPECT_EQ(read_all(s.path(".corvane/preferences.json")),
            "{\n  \"includeLoose\": false,\n  \"unusedMonths\": 12\n}");
  // The switch keeps the span, and the span the switch.
  EXPECT_EQ(
      run_command("set_preferences", {{"includeLoose", true}}).json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":12,"pinnedModels":[]})");
  EXPECT_EQ(
      run_command("set_unused_months", {{"months", 1}}).json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":1,"pinnedModels":[]})");
  // A span the filter does not offer changes nothing.
  for (const int months : {0, 2, 13}) {
    SCOPED_TRACE(months);
    // Each of 0, 2 and 13 must fail, and SCOPED_TRACE puts the value into any failure message so
    // the case that failed can be told apart.
    EXPECT_FALSE(run_command("set_unused_months", {{"months", months}}).ok);
  }
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":1,"pinnedModels":[]})");
  // Back at the default, the file is as before any choice.
  EXPECT_EQ(
      run_command("set_unused_months", {{"months", 3}}).json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
  EXPECT_EQ(read_all(s.path(".corvane/preferences.json")), "{\n  \"includeLoose\": true\n}");
  // A span the file holds that the filter does not offer gives the default.
  s.file(".corvane/preferences.json",
         R"({"includeLoose":true,"unusedMonths":5,"pinnedModels":[]})");
  // The file is written directly with 5, which set_unused_months would refuse; reading it gives 3,
  // while includeLoose true is still taken from the file.
  EXPECT_EQ(
      run_command("get_preferences").json,
      R"({"includeLoose":true,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
}

// Whatever stands in the file's place, the window starts with the defaults and
// reading never blocks (a FIFO would wait for a writer forever).
TEST(PreferenceCommands, UnusableFilesGiveTheDefaults) {
  struct Case {
    const char* name;
    void (*lay_out)(const Sandbox&);
  };
  const Case cases[] = {
      {"not JSON", [](const Sandbox& s) { s.file(".corvane/preferences.json", "{tru"); }},
      {"a list", [](const Sandbox& s) { s.file(".corvane/preferences.json", "[true]"); }},
      {"wrong type",
       [](const Sandbox& s) { s.file(".corvane/preferences.json", R"({"includeLoose":1})"); }},
      {"a FIFO",
       [](const Sandbox& s) {
         s.dir(".corvane");
         // mkfifo makes a named pipe with owner read and write at the file's path, so opening it
         // to read would wait for a writer.
         ASSERT_EQ(::mkfifo(s.path(".corvane/preferences.json").c_str(), 0600), 0);
       }},
      {"a link to a device",
       [](const Sandbox& s) { s.link(".corvane/preferences.json", "/dev/zero"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case keeps one layout from meeting the next.
    Sandbox s;
    c.lay_out(s);
    EXPECT_EQ(
        run_command("get_preferences").json,
        R"({"includeLoose":false,"lastMoveDestination":null,"unusedMonths":3,"pinnedModels":[]})");
  }
}

}  // namespace
}  // namespace corvane
