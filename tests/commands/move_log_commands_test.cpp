/*
 * Tests the move log that every move command writes and move_back reads. The fixture builds one
 * loose model and an external folder. move() finds the model's id by scanning, picks the folder
 * through a fake picker, runs a move command with a link requested and answers the log's only
 * entry. The tests check the entry's fields and key order, restoring and dropping an entry,
 * refusals that change nothing when the link or the copy was altered, a broken log stopping moves
 * until it is set aside, and unknown or missing entry ids.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::content_of_size;
using test::is_link;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

class PickingDesktop final : public Desktop {
 public:
  std::optional<fs::path> choice;
  // Answers the chosen folder whatever the title.
  std::optional<fs::path> pick_folder(const std::string&) override { return choice; }
  Result<void> show_item(const fs::path&) override {
    return std::unexpected("no file manager in tests");
  }
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected("no network in tests");
  }
};

// A loose model moved through the picker with a link left behind.
class MoveLogCommands : public ::testing::Test {
 protected:
  // The sandbox comes first because the model, folder and target members below are built from it
  // in declaration order.
  Sandbox sb;
  PickingDesktop desktop;
  CommandSession session{desktop};
  const std::string data = content_of_size(10'000'123, 'M');
  fs::path model = sb.file("Downloads/moved-model.Q4_K_M.gguf", data);
  fs::path dest = sb.dir("external");
  // Moved files are reported at canonical paths, so the expected target is built from the
  // canonical folder.
  fs::path target = fs::canonical(dest) / "moved-model.Q4_K_M.gguf";

  // Parses each answer; a refusal comes back as a JSON string.
  nlohmann::json call(std::string_view name, const nlohmann::json& args, bool expect_ok = true) {
    const Command* command = find_command(name);
    EXPECT_NE(command, nullptr);
    Answer answer = execute(*command, args, session.context());
    EXPECT_EQ(answer.ok, expect_ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
  // Finds the model's record by exact primaryPath; if there is none it records a failure and
  // answers an empty id.
  std::string model_id() {
    const auto scan = call("scan_all", {{"includeLoose", true}});
    for (const auto& m : scan["models"])
      if (m["primaryPath"] == model.string()) return m["id"];
    ADD_FAILURE() << "no record for " << model;
    return "";
  }
  // Moves the model with the command `name` and answers the log's one entry.
  nlohmann::json move(std::string_view name = "move_to_external") {
    const std::string id = model_id();
    desktop.choice = dest;
    call("pick_move_destination_folder", nlohmann::json::object());
    nlohmann::json args = {
        {"destDir", dest.string()}, {"includeLoose", true}, {"createSymlink", true}};
    if (name == "move_to_external")
      args["modelId"] = id;
    else
      args["modelIds"] = {id};
    EXPECT_EQ(call(name, args)["success"], true);
    auto log = call("get_move_log", nlohmann::json::object());
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? nlohmann::json() : log[0];
  }
  nlohmann::json move_back(const std::string& entry_id) {
    return call("move_back", {{"entryId", entry_id}});
  }
};

TEST_F(MoveLogCommands, EitherMoveCommandLogsTheModelWithItsPaths) {
  // Each pass ends with a move back, which drops the entry, so the next command starts with an
  // empty log.
  for (const char* name : {"move_to_external", "move_models_to_external"}) {
    SCOPED_TRACE(name);
    auto entry = move(name);
    EXPECT_EQ(entry["modelName"], "moved-model.Q4_K_M.gguf");
    EXPECT_EQ(entry["sizeBytes"], data.size());
    EXPECT_GT(entry["movedAt"].get<std::int64_t>(), 0);
    EXPECT_EQ(entry["paths"],
              nlohmann::json::array(
                  {{{"from", model.string()}, {"to", target.string()}, {"linkLeft", true}}}));
    // The answer keeps its fields in this order.
    const Answer raw =
        execute(*find_command("get_move_log"), nlohmann::json::object(), session.context());
    // ordered_json keeps keys in the order of the text, which plain json would sort.
    const auto ordered = nlohmann::ordered_json::parse(raw.json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "modelId", "modelName", "source", "sizeBytes",
                                              "movedAt", "paths"}));
    EXPECT_EQ(move_back(entry["id"]),
              nlohmann::json(
                  {{"success", true}, {"error", nullptr}, {"restoredPaths", {model.string()}}}));
  }
}

TEST_F(MoveLogCommands, MovingBackRestoresTheBytesAndDropsTheEntry) {
  auto entry = move();
  ASSERT_TRUE(is_link(model));

  auto answer = move_back(entry["id"]);

  EXPECT_EQ(answer["success"], true) << answer;
  EXPECT_FALSE(is_link(model));
  EXPECT_EQ(read_all(model), data);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(call("get_move_log", nlohmann::json::object()), nlohmann::json::array());
  // The entry is gone, so a second move back is not found.
  EXPECT_EQ(move_back(entry["id"])["error"], "Move log entry not found");
}

TEST_F(MoveLogCommands, MovingBackRefusesWhatItDidNotLeaveAndChangesNothing) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& model, const fs::path& target);
    std::string (*error)(const fs::path& model, const fs::path& target);
    // Null means the case does not check what the old place holds.
    const char* at_model;  // what the original place holds after the refusal
  };
  const Case cases[] = {
      {"the link was replaced by a file of the user's",
       [](const fs::path& m, const fs::path&) {
         fs::remove(m);
         std::ofstream(m) << "mine";
       },
       [](const fs::path& m, const fs::path&) {
         return "Cannot move back " + m.string() + ": it is no longer the link Corvane left";
       },
       "mine"},
      {"the link points somewhere else",
       [](const fs::path& m, const fs::path& t) {
         fs::remove(m);
         fs::create_symlink(t.string() + ".other", m);
       },
       [](const fs::path& m, const fs::path&) {
         return "Cannot move back " + m.string() + ": it is no longer the link Corvane left";
       },
       nullptr},
      {"the copy was replaced by another file",
       [](const fs::path&, const fs::path& t) {
         // Made while the copy still exists, so that it cannot get the same inode.
         const fs::path other = t.string() + ".new";
         // The same bytes under a new file, so the refusal shows the copy is checked by more than
         // its contents.
         std::ofstream(other) << test::read_all(t);
         fs::rename(other, t);
       },
       [](const fs::path& m, const fs::path& t) {
         return "Cannot move back " + m.string() + ": " + t.string() +
                " is no longer the copy Corvane moved there";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = move();
    c.change(model, target);
    const std::string target_before = read_all(target);

    auto answer = move_back(entry["id"]);

    EXPECT_EQ(answer, nlohmann::json({{"success", false},
                                      {"error", c.error(model, target)},
                                      {"restoredPaths", nlohmann::json::array()}}));
    // The refusal leaves the copy untouched and the entry still in the log.
    EXPECT_EQ(read_all(target), target_before);
    if (c.at_model) {
      EXPECT_EQ(read_all(model), c.at_model);
    }
    EXPECT_EQ(call("get_move_log", nlohmann::json::object()).size(), 1u);
    // Put things as they were before the next case.
    fs::remove(model);
    // Puts the bytes back at the old place and deletes the log file, so the next move() again
    // finds exactly one entry.
    fs::rename(target, model);
    fs::remove(sb.path(".corvane/move_log.json"));
  }
}

// Moving starts only with a log it can add to: a move that could not be
// logged could not be undone from the window.
TEST_F(MoveLogCommands, AnUnreadableLogStopsMovesAndListsNothingUntilItIsSetAside) {
  const std::string id = model_id();
  desktop.choice = dest;
  call("pick_move_destination_folder", nlohmann::json::object());
  // A log cut short in the middle of its first entry.
  sb.file(".corvane/move_log.json", "[{\"id\": ");
  const std::string refused =
      "The move log could not be read: it is cut short or is not JSON; nothing was changed";
  // Each move command and the log listing is refused with kCorrupt and the same message.
  for (const char* name :
       {"move_to_external", "move_models_to_external", "move_models_apart", "get_move_log"}) {
    SCOPED_TRACE(name);
    nlohmann::json args = {
        {"destDir", dest.string()}, {"includeLoose", true}, {"createSymlink", true}};
    if (std::string_view(name) == "move_to_external")
      args["modelId"] = id;
    else if (std::string_view(name) != "get_move_log")
      args["modelIds"] = {id};
    else
      args = nlohmann::json::object();
    const Answer answer = execute(*find_command(name), args, session.context());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, kCorrupt);
    EXPECT_EQ(answer.json, nlohmann::json(refused).dump());
  }
  // Nothing moved: the model is whole and the destination still empty.
  EXPECT_EQ(read_all(model), data);
  EXPECT_TRUE(fs::is_empty(dest));

  // Setting the log aside keeps its bytes at the path in keptAs; a move then starts a fresh log
  // with one entry.
  const auto aside = call("set_aside_move_log", nlohmann::json::object());
  EXPECT_EQ(read_all(aside["keptAs"].get<std::string>()), "[{\"id\": ");
  EXPECT_EQ(move()["paths"][0]["to"], target.string());
}

TEST_F(MoveLogCommands, AnUnknownEntryIsNotFound) {
  // An unknown id is an ok answer with success false; a missing entryId is an argument error and
  // the answer is not ok.
  EXPECT_EQ(move_back("nothing-like-it"),
            nlohmann::json({{"success", false},
                            {"error", "Move log entry not found"},
                            {"restoredPaths", nlohmann::json::array()}}));
  EXPECT_EQ(call("move_back", nlohmann::json::object(), false),
            "invalid args `entryId` for command `move_back`: command move_back missing required "
            "key entryId");
}

}  // namespace
}  // namespace corvane
