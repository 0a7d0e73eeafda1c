// A model id names what it named in the list the caller saw: two files of one
// name and size share an id but for a suffix, and once one of them is gone the
// suffixes of a fresh scan would name the other. Every command that takes ids
// acts on the record of the list, or on nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace corvane {
namespace {

using test::CliRun;
using test::read_all;
using test::run_cli;
using test::run_cmd;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kId = "custom-model-1100000";
constexpr const char* kChanged = "model.safetensors changed since the list was made; scan again";

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Two custom folders, each with a model.safetensors of 1,100,000 bytes. The
// folders are listed b before a, so a walk meets b's file first; a's path
// comes first in byte order.
struct TwoAlike {
  Sandbox s;
  fs::path a, b;
  TwoAlike() {
    const fs::path folder_a = s.dir("a"), folder_b = s.dir("b");
    s.file(".corvane/custom_paths.json",
           json::array({folder_b.native(), folder_a.native()}).dump());
    a = s.sparse("a/model.safetensors", 1'100'000);
    b = s.sparse("b/model.safetensors", 1'100'000);
  }
  fs::path trashed() const { return s.path(".local/share/Trash/files/model.safetensors"); }
};

std::string primary_of(const json& scan, const std::string& id) {
  for (const auto& m : scan["models"])
    if (m["id"] == id) return m["primaryPath"];
  return "";
}

// Commands through one session, as the window calls them.
class Window {
 public:
  Answer answer(std::string_view name, const json& args) {
    return execute(*find_command(name), args, session_.context());
  }
  json scan() { return json::parse(answer("scan_all", {{"includeLoose", false}}).json); }
  Answer trash(const std::vector<std::string>& ids) {
    return answer("move_models_to_trash", {{"modelIds", ids}, {"includeLoose", false}});
  }
  Answer move(std::string_view name, const fs::path& dest, const std::vector<std::string>& ids) {
    json args = {{"destDir", dest.native()}, {"includeLoose", false}, {"createSymlink", false}};
    if (name == "move_to_external")
      args["modelId"] = ids.front();
    else
      args["modelIds"] = ids;
    return answer(name, args);
  }
  void trust(const fs::path& dest) {
    auto canonical = canonical_destination(dest);
    ASSERT_TRUE(canonical);
    ASSERT_TRUE(session_.context().trusted.add(*canonical));
  }

 private:
  HeadlessDesktop desktop_;
  CommandSession session_{desktop_};
};

TEST(SeenIds, RepeatedNamesAreSuffixedInPathOrderWhateverTheWalkOrder) {
  TwoAlike h;
  const json scan = json::parse(run_cmd("scan_all", R"({"includeLoose":false})").out);
  EXPECT_EQ(primary_of(scan, kId), h.a.native());
  EXPECT_EQ(primary_of(scan, std::string(kId) + "~1"), h.b.native());
}

TEST(SeenIds, TheWindowActsOnTheRecordsItShowedOrOnNothing) {
  TwoAlike h;
  Window w;
  const json scan = w.scan();
  ASSERT_EQ(primary_of(scan, kId), h.a.native());

  Answer first = w.trash({kId});
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_FALSE(present(h.a));
  EXPECT_TRUE(present(h.b));

  // The same id again: a fresh scan gives it to b, which the list did not.
  Answer again = w.trash({kId});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, json(kChanged).dump());
  EXPECT_TRUE(present(h.b));

  // b's own id from the list still names b, though a fresh scan calls it kId.
  Answer second = w.trash({std::string(kId) + "~1"});
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_FALSE(present(h.b));
}

TEST(SeenIds, EveryMoveRefusesAnIdWhoseRecordChanged) {
  TwoAlike h;
  Window w;
  const fs::path dest = h.s.dir("external");
  w.trust(dest);
  w.scan();
  Answer moved = w.move("move_models_to_external", dest, {kId});
  ASSERT_TRUE(moved.ok) << moved.json;
  EXPECT_FALSE(present(h.a));
  EXPECT_TRUE(present(dest / "model.safetensors"));

  for (const char* name : {"move_models_to_external", "move_to_external", "move_models_apart"}) {
    SCOPED_TRACE(name);
    Answer again = w.move(name, dest, {kId});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.json, json(kChanged).dump());
    EXPECT_TRUE(present(h.b));
  }

  // After a new scan the id names b, and the list shows it so.
  const json scan = w.scan();
  ASSERT_EQ(primary_of(scan, kId), h.b.native());
  const fs::path apart_dest = h.s.dir("external2");
  w.trust(apart_dest);
  Answer apart = w.move("move_models_apart", apart_dest, {kId});
  ASSERT_TRUE(apart.ok) << apart.json;
  EXPECT_FALSE(present(h.b));
}

// A file put in the place of the one listed, of the same name and size, is
// not the record the list showed.
TEST(SeenIds, AFileReplacedSinceTheListIsRefused) {
  TwoAlike h;
  Window w;
  w.scan();
  fs::remove(h.a);
  h.s.sparse("a/model.safetensors", 1'100'000);
  Answer answer = w.trash({kId});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, json(kChanged).dump());
  EXPECT_TRUE(present(h.a));
}

// A bulk trash goes in groups and may take minutes: each record is checked
// again just before its own group is trashed, not only when the action
// began. A file put in the place of a listed one meanwhile stays.
TEST(SeenIds, AFileReplacedWhileABulkTrashRunsIsNotTrashed) {
  TwoAlike h;
  HeadlessDesktop desktop;
  CommandSession session{desktop};
  (void)execute(*find_command("scan_all"), {{"includeLoose", false}}, session.context());
  WorkToken work;
  work.listen({[&](std::uint64_t done, std::uint64_t) {
    if (done != 1) return;
    fs::remove(h.b);
    h.s.sparse("b/model.safetensors", 1'100'000);
  }});
  CommandContext context = session.context();
  context.work = &work;
  Answer answer =
      execute(*find_command("move_models_to_trash"),
              {{"modelIds", {kId, std::string(kId) + "~1"}}, {"includeLoose", false}}, context);
  ASSERT_TRUE(answer.ok) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_FALSE(present(h.a));
  EXPECT_TRUE(present(h.b));
  EXPECT_EQ(result["deletedPaths"], json::array({h.a.native()}));
  EXPECT_NE(result["error"].get<std::string>().find("no longer what the scan found"),
            std::string::npos)
      << result;
}

// corvane-cmd runs one command per process: the list its caller saw is the
// last scan_all answer, kept in the data folder.
TEST(SeenIds, CorvaneCmdChecksAgainstTheLastScanItAnswered) {
  TwoAlike h;
  ASSERT_EQ(run_cmd("scan_all", R"({"includeLoose":false})").exit_code, 0);
  const std::string args = json{{"modelIds", {kId}}, {"includeLoose", false}}.dump();
  const auto first = run_cmd("move_models_to_trash", args);
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_FALSE(present(h.a));

  const auto again = run_cmd("move_models_to_trash", args);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, json(kChanged).dump());
  EXPECT_TRUE(present(h.b));

  // A new scan_all is a new list: the id names b there.
  ASSERT_EQ(run_cmd("scan_all", R"({"includeLoose":false})").exit_code, 0);
  const auto after_scan = run_cmd("move_models_to_trash", args);
  EXPECT_EQ(after_scan.exit_code, 0) << after_scan.out;
  EXPECT_FALSE(present(h.b));
}

// corvane-cli trash and move, run twice with one id: the second run is
// refused, after a listing and without one (the first run's scan is then the
// list).
TEST(SeenIds, CorvaneCliRefusesAnIdWhoseRecordChanged) {
  const std::string refused = std::string("corvane-cli: ") + kChanged + "\n";
  for (const bool listed : {true, false}) {
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::string(move ? "move" : "trash") + (listed ? " after scan" : ""));
      TwoAlike h;
      const fs::path dest = h.s.dir("external");
      if (listed) {
        ASSERT_EQ(run_cli(h.s, {"scan"}).status, 0);
      }
      std::vector<std::string> args{"trash", "--yes", kId};
      if (move) args = {"move", "--to", dest.native(), "--no-link", "--yes", kId};
      const CliRun first = run_cli(h.s, args);
      EXPECT_EQ(first.status, 0) << first.err;
      EXPECT_FALSE(present(h.a));
      const CliRun again = run_cli(h.s, args);
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(again.err, refused);
      EXPECT_TRUE(present(h.b));
    }
  }
}

// Where corvane-cli takes an id it takes a path too, of any spelling.
TEST(SeenIds, CorvaneCliTakesAPathForAnId) {
  TwoAlike h;
  ASSERT_EQ(run_cli(h.s, {"scan"}).status, 0);
  const CliRun by_path =
      run_cli(h.s, {"trash", "--yes", (h.s.home() / "b/../b/model.safetensors").native()});
  EXPECT_EQ(by_path.status, 0) << by_path.err;
  EXPECT_FALSE(present(h.b));
  EXPECT_TRUE(present(h.a));

  const CliRun missing =
      run_cli(h.s, {"trash", "--yes", (h.s.home() / "b/model.safetensors").native()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(present(h.a));
}

}  // namespace
}  // namespace corvane
