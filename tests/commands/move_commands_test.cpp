/*
 * Tests the commands that move model files to a folder the user picked, running each through the
 * command table by name against one shared session, as the page calls it. A fake desktop records
 * the picker titles and hands back a folder the test chose, and a move is refused unless its
 * destination resolves to the folder picked last in the same session. So the helpers pick before
 * they move. The tests cover trust in the picked folder by its canonical path, argument decoding,
 * loose models, name clashes moved apart into subfolders, store tags and their shared layers, a
 * killed cross-drive copy resolved by the next process, progress reports and kept access times.
 * Several tests need /dev/shm on another file system than the sandbox and skip otherwise.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/work.hpp"
#include "reclaim/move_external.hpp"
#include "reclaim/move_journal.hpp"
#include "reclaim/move_plan.hpp"
#include "support/access_time.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::content_of_size;
using test::is_link;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;

// A desktop whose folder picker answers what the test chose.
class FakeDesktop final : public Desktop {
 public:
  // What pick_folder answers; nullopt plays a cancelled picker.
  std::optional<fs::path> choice;
  // Every title the picker was opened with, in call order.
  std::vector<std::string> titles;

  std::optional<fs::path> pick_folder(const std::string& title) override {
    titles.push_back(title);
    return choice;
  }
  // This and fetch always fail, so no test reaches a file manager or the network.
  Result<void> show_item(const fs::path&) override {
    return std::unexpected("no file manager in tests");
  }
  Result<std::string> fetch(const std::string&, std::size_t) override {
    return std::unexpected("no network in tests");
  }
};

// Through the command table, as the page calls it.
class MoveCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order: the sandbox first, then the desktop and the session
  // built on it.
  Sandbox sb;
  FakeDesktop desktop;
  CommandSession session{desktop};
  // Bound into the session, so it must follow `session`; tests may set fields on it for one call,
  // as `work` is set below.
  CommandContext& context = session.context();

  // Finds the command by name, executes it, checks its ok flag against expect_ok and parses the
  // answer. A refusal comes back as a JSON string, so tests compare the parsed value with a plain
  // message.
  nlohmann::json call(std::string_view name, const nlohmann::json& args, bool expect_ok) {
    const Command* command = find_command(name);
    EXPECT_NE(command, nullptr);
    Answer answer = execute(*command, args, context);
    EXPECT_EQ(answer.ok, expect_ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
  // Running the picker command records the folder the session will accept; the answer is the
  // chosen path as a string, or null on cancel.
  nlohmann::json pick(std::optional<fs::path> choice, bool expect_ok = true) {
    desktop.choice = std::move(choice);
    return call("pick_move_destination_folder", nlohmann::json::object(), expect_ok);
  }
  // One of the two move commands, with links requested and loose files included.
  nlohmann::json move_call(std::string_view name, std::string_view key, nlohmann::json models,
                           const fs::path& dest, bool expect_ok) {
    // Both move commands always ask for links left behind and include loose files; only the model
    // key differs: a list under "modelIds", one id under "modelId".
    nlohmann::json args = {
        {"destDir", dest.string()}, {"includeLoose", true}, {"createSymlink", true}};
    args[std::string(key)] = std::move(models);
    return call(name, args, expect_ok);
  }
  nlohmann::json move_models(const fs::path& dest, std::vector<std::string> ids, bool expect_ok) {
    return move_call("move_models_to_external", "modelIds", ids, dest, expect_ok);
  }
  nlohmann::json move_one(const fs::path& dest, const std::string& id, bool expect_ok) {
    return move_call("move_to_external", "modelId", id, dest, expect_ok);
  }
};

// The refusal given when destDir is not the folder picked last in this session.
constexpr const char* kNotPicked =
    "Choose the move destination with the app's folder picker before moving models";

// A cancelled pick answers null, and a move afterwards is still refused because nothing was
// picked.
TEST_F(MoveCommands, PickerShowsItsTitleAndCancelTrustsNothing) {
  auto dest = sb.dir("external");
  EXPECT_EQ(pick(std::nullopt), nullptr);
  EXPECT_EQ(desktop.titles,
            (std::vector<std::string>{"Select a destination folder for moved models"}));
  EXPECT_EQ(move_models(dest, {"x"}, false), kNotPicked);
}

// An existing folder is not enough, and picking "other" does not open "external": the destination
// must be the picked folder itself.
TEST_F(MoveCommands, UnpickedDestinationIsRefusedEvenWhenItExists) {
  auto dest = sb.dir("external");
  auto other = sb.dir("other");
  EXPECT_EQ(move_models(dest, {"any"}, false), kNotPicked);
  EXPECT_EQ(move_one(dest, "any", false), kNotPicked);
  pick(other);
  EXPECT_EQ(move_models(dest, {"any"}, false), kNotPicked);
}

// The pick answer echoes the path as given, but trust holds for every spelling that resolves to
// the same folder.
TEST_F(MoveCommands, PickedThroughALinkIsTrustedByItsCanonicalPathEitherWay) {
  auto real = sb.dir("drives/external");
  auto link = sb.link("ext-link", real);
  EXPECT_EQ(pick(link), link.string());
  // Past the destination check, the model lookup is what answers.
  for (const fs::path& given :
       {link, real, fs::path(real.string() + "/"), sb.path("drives/./external")}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(move_models(given, {"gone-model"}, false),
              "Model was not found in the latest scan: gone-model");
    EXPECT_EQ(move_one(given, "gone-model", false),
              "Model was not found in the latest scan: gone-model");
    EXPECT_EQ(move_models(given, {}, false), "No models were selected");
  }
}

// A missing path fails with the system error text, a plain file as not a folder.
TEST_F(MoveCommands, PickingSomethingThatIsNotAFolderFails) {
  EXPECT_EQ(pick(sb.path("missing"), false),
            "Cannot access destination folder: No such file or directory");
  EXPECT_EQ(pick(sb.file("plain.txt", "x"), false), "Destination must be a folder");
  // Moves to these paths get the same errors rather than kNotPicked, so the folder check runs
  // before the picked-folder check.
  EXPECT_EQ(move_models(sb.path("plain.txt"), {"x"}, false), "Destination must be a folder");
  EXPECT_EQ(move_models(sb.path("missing"), {"x"}, false),
            "Cannot access destination folder: No such file or directory");
}

// createSymlink is left out; the decoder refuses the call with a message naming the key before the
// command body runs.
TEST_F(MoveCommands, ArgumentsAreDecodedBeforeAnythingRuns) {
  EXPECT_EQ(call("move_to_external", {{"destDir", "/x"}, {"modelId", "m"}, {"includeLoose", true}},
                 false),
            "invalid args `createSymlink` for command `move_to_external`: command move_to_external "
            "missing required key createSymlink");
}

// The record of the latest scan whose primary path is `path`, or null.
nlohmann::json record_at(const nlohmann::json& scan, const fs::path& path) {
  // A linear search comparing primaryPath with the exact string of `path`, so the path must be
  // spelled as the scan spells it.
  for (const auto& m : scan["models"])
    if (m["primaryPath"] == path.string()) return m;
  return nullptr;
}

TEST_F(MoveCommands, ALooseModelMovedThroughThePickerIsLinkedAndNotOfferedAgain) {
  const std::string data = content_of_size(10'000'123, 'L');
  auto model = sb.file("Downloads/big-model.Q4_K_M.gguf", data);
  auto dest = sb.dir("external");
  // Results report canonical destination paths, so the expected target is built from the canonical
  // folder.
  const fs::path target = fs::canonical(dest) / "big-model.Q4_K_M.gguf";
  auto record = record_at(call("scan_all", {{"includeLoose", true}}, true), model);
  ASSERT_TRUE(record.is_object());
  const std::string id = record["id"];

  EXPECT_EQ(pick(dest), dest.string());
  auto result = move_models(dest, {id}, true);

  EXPECT_EQ(result, nlohmann::json({{"success", true},
                                    {"movedTo", {target.string()}},
                                    {"symlinksCreated", {model.string()}},
                                    {"freedBytes", 0},  // one disk: nothing freed
                                    {"error", nullptr},
                                    {"errorCode", nullptr}}));
  ASSERT_TRUE(is_link(model));
  EXPECT_EQ(fs::read_symlink(model), target);
  EXPECT_EQ(read_all(target), data);
  // After the move neither the link at the old place nor the file at the target is listed, so the
  // id from the first scan is no longer found.
  auto next = call("scan_all", {{"includeLoose", true}}, true);
  EXPECT_EQ(record_at(next, model), nullptr);
  EXPECT_EQ(record_at(next, target), nullptr);
  EXPECT_EQ(move_one(dest, id, false), "Model was not found in the latest scan: " + id);
}

TEST_F(MoveCommands, ModelsWhoseFilesShareANameMoveApartIntoFoldersNamedAfterThem) {
  const std::string a = content_of_size(10'000'123, 'a'), b = content_of_size(10'000'456, 'b');
  auto first = sb.file("Downloads/model.Q4_K_M.gguf", a);
  auto second = sb.file("Desktop/model.Q4_K_M.gguf", b);
  auto dest = sb.dir("external");
  auto scan = call("scan_all", {{"includeLoose", true}}, true);
  // Both files share one file name in different folders, so each gets its own id.
  const std::string id_a = record_at(scan, first)["id"], id_b = record_at(scan, second)["id"];
  const std::string name_a = record_at(scan, first)["name"];
  ASSERT_EQ(pick(dest), dest.string());

  // Together into one folder they clash, and nothing moves.
  const auto clash = move_models(dest, {id_a, id_b}, true);
  // The clash comes back in the body of an ok answer, with success false.
  EXPECT_EQ(clash["error"], "Destination would contain multiple items named model.Q4_K_M.gguf");
  // The page offers to move them apart on this code, never on the words.
  EXPECT_EQ(clash["errorCode"], kNameClash);
  // Nothing moved: the first model is still a plain file.
  EXPECT_FALSE(is_link(first));

  // A link where a folder would go is refused before anything moves, and the
  // folder made for the first model is taken back.
  const fs::path canonical = fs::canonical(dest);
  // One folder name per model name, in model order; folders[1] belongs to the second model.
  const auto folders = subfolder_names({name_a, record_at(scan, second)["name"]});
  // A directory link put where the second model's folder would go.
  fs::create_directory_symlink(sb.dir("elsewhere"), canonical / folders[1]);
  auto apart = [&](bool expect_ok) {
    return move_call("move_models_apart", "modelIds", {id_a, id_b}, dest, expect_ok);
  };
  // Refused with the link's path, the first model's folder removed again and the first model
  // untouched.
  EXPECT_EQ(apart(false), "Destination already exists: " + (canonical / folders[1]).string());
  EXPECT_FALSE(fs::exists(canonical / folders[0]));
  EXPECT_FALSE(is_link(first));
  // Clearing the link lets the next try succeed.
  fs::remove(canonical / folders[1]);

  auto result = apart(true);
  const fs::path target_a = canonical / folders[0] / "model.Q4_K_M.gguf";
  const fs::path target_b = canonical / folders[1] / "model.Q4_K_M.gguf";
  // movedTo and symlinksCreated follow the order of the ids, each target inside its own folder.
  EXPECT_EQ(result, nlohmann::json({{"success", true},
                                    {"movedTo", {target_a.string(), target_b.string()}},
                                    {"symlinksCreated", {first.string(), second.string()}},
                                    {"freedBytes", 0},
                                    {"error", nullptr},
                                    {"errorCode", nullptr}}));
  EXPECT_EQ(read_all(first), a);
  EXPECT_EQ(read_all(second), b);
  EXPECT_EQ(fs::read_symlink(second), target_b);
  // Each is in the move log on its own, so each can be moved back.
  EXPECT_EQ(call("get_move_log", nlohmann::json::object(), true).size(), 2u);
}

// The tag is named to the command by the id the scanner gives it; its three files are the manifest
// and two blobs.
TEST_F(MoveCommands, AnOllamaTagMovedThroughThePickerIsLinkedAndItsLinksAreNeverMovedAgain) {
  auto store = sb.dir("store/ollama");
  // Points the tag store at a folder inside the sandbox.
  sb.set_env("OLLAMA_MODELS", store.string());
  const std::string config = content_of_size(300, 'c'), weights = content_of_size(70'000, 'w');
  // A blob's file name is "sha256-" plus the hex of the digest the manifest gives as "sha256:"
  // plus the same hex.
  const std::string config_name = "sha256-" + std::string(64, 'c');
  const std::string weights_name = "sha256-" + std::string(64, 'e');
  const std::string manifest_text = nlohmann::json{
      {"config", {{"digest", "sha256:" + std::string(64, 'c')}, {"size", config.size()}}},
      {"layers",
       {{{"digest", "sha256:" + std::string(64, 'e')},
         {"size", weights.size()}}}}}.dump();
  auto manifest =
      sb.file("store/ollama/manifests/registry.ollama.ai/library/tiny/latest", manifest_text);
  auto config_blob = sb.file("store/ollama/blobs/" + config_name, config);
  auto weights_blob = sb.file("store/ollama/blobs/" + weights_name, weights);
  auto dest = sb.dir("external");
  const fs::path real_dest = fs::canonical(dest);

  EXPECT_EQ(pick(dest), dest.string());
  auto result = move_one(dest, "ollama-tiny-latest", true);

  // Old and new places pair up by index: manifest, config blob, weights blob, the order in which
  // the answer lists them.
  const std::vector<std::string> old_places = {manifest.string(), config_blob.string(),
                                               weights_blob.string()};
  const std::vector<std::string> new_places = {(real_dest / "latest").string(),
                                               (real_dest / config_name).string(),
                                               (real_dest / weights_name).string()};
  EXPECT_EQ(result, nlohmann::json({{"success", true},
                                    {"movedTo", new_places},
                                    {"symlinksCreated", old_places},
                                    {"freedBytes", 0},
                                    {"error", nullptr},
                                    {"errorCode", nullptr}}));
  for (std::size_t i = 0; i < old_places.size(); ++i) {
    ASSERT_TRUE(is_link(old_places[i])) << old_places[i];
    EXPECT_EQ(fs::read_symlink(old_places[i]), new_places[i]);
  }
  EXPECT_EQ(read_all(real_dest / "latest"), manifest_text);
  EXPECT_EQ(read_all(real_dest / config_name), config);
  EXPECT_EQ(read_all(real_dest / weights_name), weights);
  // Reading the old blob path goes through its link to the moved bytes.
  EXPECT_EQ(read_all(weights_blob), weights);

  // The tag is still listed, read through its link, shown where it lies now.
  {
    // Scanned without loose files, the tag is still found: primaryPath is its new place and
    // allPaths lists the links at the old places.
    auto moved = record_at(call("scan_all", {{"includeLoose", false}}, true), new_places[0]);
    ASSERT_TRUE(moved.is_object());
    EXPECT_EQ(moved["id"], "ollama-tiny-latest");
    EXPECT_EQ(moved["allPaths"], nlohmann::json(old_places));
  }

  // Pulled again: the manifest is a file once more, its blobs are still links.
  fs::remove(manifest);
  sb.file("store/ollama/manifests/registry.ollama.ai/library/tiny/latest", manifest_text);
  auto record = record_at(call("scan_all", {{"includeLoose", false}}, true), manifest);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["allPaths"], nlohmann::json(old_places));
  auto second = sb.dir("second-drive");
  EXPECT_EQ(pick(second), second.string());
  // Refused on the config blob because it is a link; the answer is ok with success false.
  result = move_one(second, "ollama-tiny-latest", true);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["movedTo"], nlohmann::json::array());
  EXPECT_EQ(result["freedBytes"], 0);
  EXPECT_EQ(result["error"], "Refusing to move symlink " + config_blob.string());
  // The manifest, first in move order, is still a plain file and the second drive is empty, so
  // every file is checked before any is moved.
  EXPECT_FALSE(is_link(manifest));
  EXPECT_TRUE(fs::is_empty(second));
}

// Two tags share a layer; one of them goes to another drive. The shared layer
// stays in the store, the moved tag stays listed through its link, and
// trashing the other tag leaves the moved one whole.
TEST_F(MoveCommands, MovingOneOfTwoTagsSharingALayerLeavesTheLayerForBoth) {
  auto store = sb.dir("store/ollama");
  sb.set_env("OLLAMA_MODELS", store.string());
  // A digest as the manifest writes it, and the blob file that holds it.
  auto digest = [](char c) { return "sha256:" + std::string(64, c); };
  auto blob = [&](char c) { return store / "blobs" / ("sha256-" + std::string(64, c)); };
  // Each manifest names its own config, the layer 's' shared with the other tag and one layer of
  // its own; the sizes in the text match the blob sizes written below.
  auto manifest_text = [&](char config, char own) {
    return nlohmann::json{{"config", {{"digest", digest(config)}, {"size", 100}}},
                          {"layers",
                           {{{"digest", digest('s')}, {"size", 50'000}},
                            {{"digest", digest(own)}, {"size", 30'000}}}}}
        .dump();
  };
  const std::string a_text = manifest_text('1', 'a');
  auto a = sb.file("store/ollama/manifests/registry.ollama.ai/library/a/latest", a_text);
  auto b = sb.file("store/ollama/manifests/registry.ollama.ai/library/b/latest",
                   manifest_text('2', 'b'));
  const std::string shared = content_of_size(50'000, 's');
  for (char c : {'1', '2'}) sb.file(blob(c).string(), content_of_size(100, c));
  for (char c : {'a', 'b'}) sb.file(blob(c).string(), content_of_size(30'000, c));
  sb.file(blob('s').string(), shared);
  auto dest = sb.dir("external");
  const fs::path real_dest = fs::canonical(dest);

  EXPECT_EQ(pick(dest), dest.string());
  auto result = move_one(dest, "ollama-a-latest", true);
  EXPECT_EQ(result["success"], true) << result;
  // The tag's own files went; the layer b uses too stayed a file in the store.
  EXPECT_EQ(result["movedTo"], nlohmann::json({(real_dest / "latest").string(),
                                               (real_dest / blob('1').filename()).string(),
                                               (real_dest / blob('a').filename()).string()}));
  EXPECT_TRUE(is_link(a));
  EXPECT_FALSE(is_link(blob('s')));
  EXPECT_EQ(read_all(blob('s')), shared);

  // With the moved blobs gone from the store, the scan must still resolve tag a through its links
  // and report no orphaned blobs, and the waste finder finds nothing.
  auto scan = call("scan_all", {{"includeLoose", false}}, true);
  auto moved = record_at(scan, real_dest / "latest");
  ASSERT_TRUE(moved.is_object()) << scan;
  EXPECT_EQ(moved["id"], "ollama-a-latest");
  for (const auto& m : scan["models"])
    EXPECT_FALSE(m["id"].get<std::string>().starts_with("ollama-orphan-")) << m;
  EXPECT_EQ(call("find_store_waste", {{"includeLoose", false}}, true)["items"],
            nlohmann::json::array());

  // b goes to the trash; a still has every layer it names.
  auto trashed = call("move_models_to_trash",
                      {{"modelIds", {"ollama-b-latest"}}, {"includeLoose", false}}, true);
  EXPECT_EQ(trashed["success"], true) << trashed;
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(blob('b')));
  EXPECT_EQ(read_all(blob('s')), shared);
  EXPECT_EQ(read_all(a), a_text);
  // fs::exists follows the links, so this holds only if a's moved files are still at their new
  // places.
  for (char c : {'1', 'a'}) EXPECT_TRUE(fs::exists(blob(c))) << c;
}

// A tmpfs folder (another file system than the sandbox, so a move copies),
// removed again with everything in it.
class ShmFolder {
 public:
  // mkdtemp fills in the X's in place; on failure path_ stays empty, and the tests skip on an
  // empty path.
  ShmFolder() {
    std::string pattern = "/dev/shm/corvane-kill-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ShmFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Eight bytes at an offset of a file (through links).
std::string bytes_at(const fs::path& file, off_t offset) {
  // open follows links, so a moved model that left a link is read at its new place; a failed open
  // or a short read answers "unreadable", which matches no eight-byte mark.
  std::string out(8, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, out.data(), out.size(), offset) != 8) out = "unreadable";
  if (fd >= 0) ::close(fd);
  return out;
}

TEST(MoveKilled, AMoveKilledMidCopyIsResolvedByTheNextCommandAndNothingIsLost) {
  Sandbox sb;
  ShmFolder shm;
  struct stat home_st, shm_st;
  // Equal st_dev means one file system, where a move would not copy, so the test skips.
  if (shm.path().empty() || ::stat(sb.root().c_str(), &home_st) != 0 ||
      ::stat(shm.path().c_str(), &shm_st) != 0 || home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs a writable /dev/shm on a different file system than " << sb.root();
  const fs::path dest = fs::canonical(shm.path());
  // Three gigabytes, made by the sandbox's sparse helper, so the child's copy can still be under
  // way when the poll below sees it start.
  constexpr std::uint64_t kSize = 3'000'000'000;
  const std::string name = "big-model.Q4_K_M.gguf";
  const fs::path model = sb.sparse("Downloads/" + name, kSize);
  // Eight-byte marks at the start, the middle and the last eight bytes (offset 2,999,999,992),
  // checked after recovery to show the bytes survived either outcome.
  const std::vector<std::pair<off_t, std::string>> marks = {
      {0, "GGUF-one"}, {off_t{1'500'000'000}, "middle!!"}, {off_t{kSize - 8}, "the-end."}};
  {
    const int fd = ::open(model.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, text] : marks)
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), offset), 8);
    ::close(fd);
  }
  // run_cmd runs the command in its own process; this scan supplies the model's id.
  auto scan = test::run_cmd("scan_all", R"({"includeLoose":true})");
  ASSERT_EQ(scan.exit_code, 0) << scan.out;
  const auto record = record_at(nlohmann::json::parse(scan.out), model);
  ASSERT_TRUE(record.is_object()) << scan.out;
  const std::string id = record["id"];

  // The child runs the command-line move with --yes and its output thrown away; _exit(127) is
  // reached only if exec fails.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(CORVANE_CLI_PATH, CORVANE_CLI_PATH, "move", "--to", dest.c_str(), "--yes", id.c_str(),
            nullptr);
    ::_exit(127);
  }
  // Killed as soon as its copy is under way (unless it has already ended).
  const fs::path partial = dest / ("." + name + ".corvane-partial");
  int status = 0;
  bool ended = false;
  // Polls every 200 microseconds, without blocking, until the partial file shows up or the child
  // has exited by itself.
  while (!ended && !fs::exists(fs::symlink_status(partial))) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so its status can be read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  // False when the child ended before the kill; the end state below is then checked all the same,
  // and the recorded property tells which case ran.
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  RecordProperty("killed_mid_copy", killed ? "yes" : "no");
  if (killed) {
    // Cut off: the journal holds the move in flight.
    EXPECT_TRUE(fs::exists(sb.path(std::string(".corvane/") + kMoveJournalName)));
  }

  // The next command's start resolves what was left.
  auto next = test::run_cmd("scan_trash");
  EXPECT_EQ(next.exit_code, 0) << next.out;

  // No journal, partial file or moving marker is left behind.
  EXPECT_FALSE(fs::exists(sb.path(std::string(".corvane/") + kMoveJournalName)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sb.path("Downloads/." + name + ".corvane-moving"))));
  // Either the move was finished, with the old place a link to the copy, or it was undone, with a
  // plain file back and nothing at the destination; size and marks must hold either way.
  if (is_link(model)) {
    EXPECT_EQ(fs::read_symlink(model), dest / name);
  } else {
    EXPECT_TRUE(fs::is_regular_file(model));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / name)));
  }
  EXPECT_EQ(fs::file_size(model), kSize);
  for (const auto& [offset, text] : marks) EXPECT_EQ(bytes_at(model, offset), text);
}

// Moved apart, the models are one stretch of bytes for the page: the figures
// count on from one model to the next and never go back, over the total of all.
TEST_F(MoveCommands, ModelsMovedApartReportTheirBytesAsOneStretch) {
  ShmFolder shm;
  struct stat home_st, shm_st;
  if (shm.path().empty() || ::stat(sb.root().c_str(), &home_st) != 0 ||
      ::stat(shm.path().c_str(), &shm_st) != 0 || home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs a writable /dev/shm on a different file system than " << sb.root();
  const std::string a = content_of_size(10'000'123, 'a'), b = content_of_size(10'000'456, 'b');
  auto first = sb.file("Downloads/model.Q4_K_M.gguf", a);
  auto second = sb.file("Desktop/model.Q4_K_M.gguf", b);
  auto scan = call("scan_all", {{"includeLoose", true}}, true);
  const std::string id_a = record_at(scan, first)["id"], id_b = record_at(scan, second)["id"];
  ASSERT_EQ(pick(shm.path()), shm.path().string());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::vector<std::string> notes;
  // The first callback receives (done, total) progress pairs, the second the name of the item
  // being worked on.
  WorkToken work(WorkListener{
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); },
      [&](std::string_view current) { notes.emplace_back(current); }});
  // Set only around this call and cleared after, so the context is not left pointing at this local
  // token.
  context.work = &work;
  auto result = move_call("move_models_apart", "modelIds", {id_a, id_b}, shm.path(), true);
  context.work = nullptr;
  ASSERT_EQ(result["success"], true) << result;

  const std::uint64_t total = a.size() + b.size();
  std::uint64_t last = 0;
  std::size_t moving = 0;
  for (const auto& [done, all] : reports) {
    if (all == 0) continue;  // the scan that checks the models first
    ++moving;
    EXPECT_EQ(all, total);
    EXPECT_GE(done, last);
    last = done;
  }
  // More than two reports with a total, ending exactly at the total of both models, 20,000,579
  // bytes.
  EXPECT_GT(moving, 2u);
  EXPECT_EQ(last, total);
  // The page names the model by the path it is on.
  EXPECT_NE(std::find(notes.begin(), notes.end(), first.string()), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), second.string()), notes.end());
}

TEST_F(MoveCommands, AModelCopiedToAnotherDriveKeepsWhenItWasLastRead) {
  ShmFolder shm;
  struct stat home_st, shm_st;
  if (shm.path().empty() || ::stat(sb.root().c_str(), &home_st) != 0 ||
      ::stat(shm.path().c_str(), &shm_st) != 0 || home_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs a writable /dev/shm on a different file system than " << sb.root();
  const std::string data = content_of_size(10'000'123, 'T');
  auto model = sb.file("Downloads/old-model.Q4_K_M.gguf", data);
  // Two years ago: a plain read would move it, relatime or not.
  const std::int64_t long_ago = std::time(nullptr) - 2 * 365 * 86'400;
  test::set_atime(model, long_ago);
  const std::int64_t written = test::mtime_of(model);
  auto record = record_at(call("scan_all", {{"includeLoose", true}}, true), model);
  ASSERT_TRUE(record.is_object());
  // The scan reports the access time as lastUsed and leaves it unchanged while reading the model.
  EXPECT_EQ(record["lastUsed"], long_ago);
  EXPECT_EQ(test::atime_of(model), long_ago) << "the scan read the model";

  ASSERT_EQ(pick(shm.path()), shm.path().string());
  auto result = move_models(shm.path(), {record["id"]}, true);
  ASSERT_EQ(result["success"], true) << result;
  const fs::path target = fs::canonical(shm.path()) / "old-model.Q4_K_M.gguf";
  // After the copy to another file system the target keeps both the old access time and the write
  // time.
  EXPECT_EQ(test::atime_of(target), long_ago);
  EXPECT_EQ(test::mtime_of(target), written);
  EXPECT_EQ(read_all(target), data);
}

}  // namespace
}  // namespace corvane
