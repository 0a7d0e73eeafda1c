// corvane-cmd's exit status tells a script whether everything asked was
// done: an answer that says something was not (success false, skipped or
// failed items) exits 1 like a command that failed outright.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::run_cmd;
using test::Sandbox;
using json = nlohmann::json;

// Each case pairs a command's JSON arguments with the exit status it should give and a fragment
// its printed answer must contain.
TEST(CmdExitStatus, IsOneWheneverTheAnswerSaysNotEverythingWasDone) {
  Sandbox s;
  s.custom_folder("models");
  // A sparse file of 1,200,000 bytes in the custom folder, which the cases below name by the id
  // custom-one-1200000.
  const auto model = s.sparse("models/one.gguf", 1'200'000);
  // Scans first, so the commands below have a scanned model to act on.
  ASSERT_EQ(run_cmd("scan_all", R"({"includeLoose":false})").exit_code, 0);
  // The cases run in order: the move_to_trash with no paths must fail without taking the model, so
  // the following move_models_to_trash can still trash it and exit 0.
  const struct {
    const char* command;
    json args;
    int status;
    const char* answer_has;
  } cases[] = {
      {"get_custom_paths", json::object(), 0, "models"},
      {"link_duplicates", {{"sha256s", {"00"}}, {"includeLoose", false}}, 1, "\"skipped\":[{"},
      {"prune_store_waste",
       {{"itemIds", {"waste:nothing"}}, {"includeLoose", false}},
       1,
       "\"skipped\":[{"},
      {"restore_many_from_trash", {{"entryIds", {"no-such-entry"}}}, 1, "\"failed\":[{"},
      {"move_to_trash",
       {{"modelId", "custom-one-1200000"},
        {"modelName", "one.gguf"},
        {"source", "Custom"},
        {"sizeBytes", 1'200'000},
        {"allPaths", json::array()}},
       1,
       "\"success\":false"},
      {"move_models_to_trash",
       {{"modelIds", {"custom-one-1200000"}}, {"includeLoose", false}},
       0,
       "\"success\":true"},
      {"move_models_to_trash",
       {{"modelIds", {"custom-gone-1"}}, {"includeLoose", false}},
       1,
       "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The arguments reach the command as one JSON string.
    const auto r = run_cmd(c.command, c.args.dump());
    EXPECT_EQ(r.exit_code, c.status) << r.out;
    // Only a substring of the raw output is checked, so each fragment's quoting and spacing must
    // match the printed JSON exactly.
    EXPECT_NE(r.out.find(c.answer_has), std::string::npos) << r.out;
  }
  (void)model;
}

}  // namespace
}  // namespace corvane
