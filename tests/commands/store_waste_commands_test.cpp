/*
 * Tests the find_store_waste and prune_store_waste commands against a sandboxed home laid out by
 * WasteLayout: a Hugging Face repository with a detached revision and unfinished downloads, and an
 * Ollama store with a partial pull and an orphan blob. Each test builds its own Sandbox and
 * WasteLayout and runs commands through run, which makes a new session per call, so between calls
 * only disk and the trash log carry over. Prune does not trust the ids it is given: the test
 * answers show it finds them again in a fresh scan and skips, with a reason, any it cannot find or
 * any file still open for writing or owned by another user. The answers are checked against which
 * files remain and how many bytes are allocated on disk. Tests that act as other users need root
 * and skip without it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "reclaim/trash_log.hpp"
#include "support/child.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"
#include "support/waste_layout.hpp"

namespace corvane {
namespace {

using test::Sandbox;
using test::WasteLayout;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A failed answer is recorded as a test failure, but its JSON is still parsed and returned, so the
// caller's later checks show what came back.
json run(std::string_view name, const json& args) {
  HeadlessDesktop desktop;
  CommandSession session(desktop);
  Answer answer = execute(*find_command(name), args, session.context());
  EXPECT_TRUE(answer.ok) << answer.json;
  return json::parse(answer.json);
}

json find_waste() {
  return run("find_store_waste", {{"includeLoose", false}});
}

json prune(const std::vector<std::string>& ids) {
  return run("prune_store_waste", {{"itemIds", ids}, {"includeLoose", false}});
}

// Sums the diskBytes of found items whose id is in ids; an id absent from found adds nothing.
// Example: two matching items of 4096 and 8192 bytes give 12288.
std::uint64_t promised(const json& found, const std::vector<std::string>& ids) {
  std::uint64_t bytes = 0;
  for (const auto& item : found.at("items"))
    if (std::ranges::find(ids, item.at("id").get<std::string>()) != ids.end())
      bytes += item.at("diskBytes").get<std::uint64_t>();
  return bytes;
}

// lstat looks at the name itself, so a symlink counts as present even when its target is gone.
bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every file of the revision opens through its links.
void expect_revision_opens(const fs::path& snapshot) {
  // Counted so that an empty snapshot fails; the loop alone would pass with nothing opened.
  // is_directory follows links, so links to files are opened and a dangling one fails the open.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(snapshot)) {
    if (e.is_directory()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << e.path();
    if (fd >= 0) ::close(fd);
    ++files;
  }
  EXPECT_GT(files, 0u) << snapshot;
}

TEST(StoreWasteCommands, FindAnswersTheItems) {
  Sandbox sb;
  WasteLayout w(sb);
  const json found = find_waste();
  // Five items: the detached revision, incomplete downloads 'f' and 'g', the partial pull and the
  // orphan; pruning three below leaves the two Ollama ones.
  ASSERT_EQ(found.at("items").size(), 5u) << found;
  const json& first = found.at("items")[0];
  EXPECT_EQ(first.at("id"), w.detached_id());
  EXPECT_EQ(first.at("modelId"), "hf-models--org--model");
  EXPECT_EQ(first.at("kind"), "detachedRevision");
  // The detached revision's paths are its snapshot folder, then the one blob no other revision
  // uses.
  EXPECT_EQ(first.at("paths"), json::array({(w.repo / "snapshots" / w.old_rev).string(),
                                            (w.repo / "blobs" / w.old_only).string()}));
  // The same answer from corvane-cmd.
  EXPECT_EQ(json::parse(test::run_cmd("find_store_waste", R"({"includeLoose":false})").out), found);
}

TEST(StoreWasteCommands, PruneFreesExactlyTheDetachedRevisionsOwnBlobsAndComesBack) {
  Sandbox sb;
  WasteLayout w(sb);
  const json found = find_waste();
  const std::vector<std::string> ids = {w.detached_id(), w.incomplete_id('f'),
                                        w.incomplete_id('g')};
  // Allocated bytes rather than file sizes, so the comparison matches what prune reports as freed
  // on disk.
  const std::uint64_t before = test::allocated_bytes(w.repo);

  const json answer = prune(ids);
  EXPECT_EQ(answer.at("pruned"), json(ids));
  EXPECT_EQ(answer.at("skipped"), json::array());
  // Three items from one repository go into a single trash entry.
  ASSERT_EQ(answer.at("entryIds").size(), 1u);  // one entry for the repository
  const std::uint64_t freed = answer.at("freedBytes").get<std::uint64_t>();
  // Freed bytes must equal both the drop in allocation and what find promised, so the sizes shown
  // before pruning are the sizes actually freed.
  EXPECT_EQ(freed, before - test::allocated_bytes(w.repo));
  EXPECT_EQ(freed, promised(found, ids));
  EXPECT_GT(freed, 0u);

  EXPECT_FALSE(present(w.repo / "snapshots" / w.old_rev));
  EXPECT_FALSE(present(w.repo / "blobs" / w.old_only));
  EXPECT_FALSE(present(w.repo / "blobs/ffff.incomplete"));
  // Blobs that a kept revision still uses stay, including pr_and_old, which the detached revision
  // shared with the PR revision.
  for (const auto& blob : {w.shared, w.main_only, w.pr_only, w.pr_and_old})
    EXPECT_TRUE(present(w.repo / "blobs" / blob)) << blob;
  expect_revision_opens(w.repo / "snapshots" / w.main_rev);
  expect_revision_opens(w.repo / "snapshots" / w.pr_rev);
  // Ollama was not asked for.
  EXPECT_TRUE(present(w.ollama / "blobs" / (test::ollama_blob('d') + "-partial")));
  EXPECT_EQ(find_waste().at("items").size(), 2u);

  const std::string entry = answer.at("entryIds")[0];
  // The trash log is read back from disk, which is why a fresh Sandbox per test keeps it to this
  // prune's entry.
  auto logged = TrashLog::read().value();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].model_name, "org/model: old revisions, unfinished downloads");
  EXPECT_EQ(logged[0].source, "HuggingFace");
  EXPECT_EQ(logged[0].size_bytes, freed);

  // Restoring the entry must bring back both the exact allocation and an identical find answer,
  // links included.
  ASSERT_TRUE(restore_trash_entry(entry)) << entry;
  EXPECT_EQ(test::allocated_bytes(w.repo), before);
  expect_revision_opens(w.repo / "snapshots" / w.old_rev);
  expect_revision_opens(w.repo / "snapshots" / w.main_rev);
  EXPECT_TRUE(present(w.repo / "blobs/gggg.incomplete"));
  EXPECT_EQ(find_waste(), found);
}

TEST(StoreWasteCommands, PruneTable) {
  struct Case {
    const char* what;
    bool broken_manifest;
    // Each field is a function of the layout, because ids and paths exist only once each case has
    // built its own WasteLayout.
    std::vector<std::string> (*ids)(const WasteLayout&);
    std::vector<std::string> (*pruned)(const WasteLayout&);
    std::vector<std::pair<std::string, std::string>> (*skipped)(const WasteLayout&);
    std::vector<fs::path> (*gone)(const WasteLayout&);
    std::vector<fs::path> (*kept)(const WasteLayout&);
  };
  using Ids = std::vector<std::string>;
  using Skips = std::vector<std::pair<std::string, std::string>>;
  using Paths = std::vector<fs::path>;
  const Case cases[] = {
      {"partial pulls go with all their parts, the orphan too", false,
       [](const WasteLayout& w) {
         return Ids{w.partial_id(), w.orphan_id()};
       },
       [](const WasteLayout& w) {
         return Ids{w.partial_id(), w.orphan_id()};
       },
       [](const WasteLayout&) { return Skips{}; },
       [](const WasteLayout& w) {
         // The partial pull goes with its -partial, -partial-0 and -partial-1 parts; blobs 'a' and
         // 'b' must stay.
         const std::string d = test::ollama_blob('d');
         return Paths{
             w.ollama / "blobs" / (d + "-partial"), w.ollama / "blobs" / (d + "-partial-0"),
             w.ollama / "blobs" / (d + "-partial-1"), w.ollama / "blobs" / test::ollama_blob('c')};
       },
       [](const WasteLayout& w) {
         return Paths{w.ollama / "blobs" / test::ollama_blob('a'),
                      w.ollama / "blobs" / test::ollama_blob('b')};
       }},
      {"nothing from Ollama while a manifest cannot be read", true,
       [](const WasteLayout& w) {
         // With a manifest that cannot be read, the fresh scan lists no Ollama items, so both ids
         // are skipped and nothing of the partial pull or orphan is removed.
         return Ids{w.partial_id(), w.orphan_id()};
       },
       [](const WasteLayout&) { return Ids{}; },
       [](const WasteLayout& w) {
         return Skips{{w.partial_id(), "Not found in a fresh scan"},
                      {w.orphan_id(), "Not found in a fresh scan"}};
       },
       [](const WasteLayout&) { return Paths{}; },
       [](const WasteLayout& w) {
         const std::string d = test::ollama_blob('d');
         return Paths{w.ollama / "blobs" / (d + "-partial"),
                      w.ollama / "blobs" / test::ollama_blob('c')};
       }},
      {"an id the page made up is skipped", false,
       [](const WasteLayout& w) {
         // A made-up id containing ../ is not in the fresh scan and is skipped, while the real id
         // in the same request is still pruned.
         return Ids{"waste:orphanBlob:../../etc", w.incomplete_id('g')};
       },
       [](const WasteLayout& w) { return Ids{w.incomplete_id('g')}; },
       [](const WasteLayout&) {
         return Skips{{"waste:orphanBlob:../../etc", "Not found in a fresh scan"}};
       },
       [](const WasteLayout& w) { return Paths{w.repo / "blobs/gggg.incomplete"}; },
       [](const WasteLayout& w) {
         return Paths{w.repo / "blobs/ffff.incomplete", w.repo / "snapshots" / w.old_rev};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    WasteLayout w(sb, c.broken_manifest);
    const json answer = prune(c.ids(w));
    EXPECT_EQ(answer.at("pruned"), json(c.pruned(w)));
    json skipped = json::array();
    for (const auto& [id, reason] : c.skipped(w))
      skipped.push_back({{"id", id}, {"reason", reason}});
    EXPECT_EQ(answer.at("skipped"), skipped);
    // entryIds has one entry when anything was pruned and none when nothing was.
    EXPECT_EQ(answer.at("entryIds").size(), c.pruned(w).empty() ? 0u : 1u);
    for (const auto& p : c.gone(w)) EXPECT_FALSE(present(p)) << p;
    for (const auto& p : c.kept(w)) EXPECT_TRUE(present(p)) << p;
  }
}

TEST(StoreWasteCommands, ItemGoneSinceThePageListedItIsSkipped) {
  Sandbox sb;
  WasteLayout w(sb);
  const fs::path orphan = w.ollama / "blobs" / test::ollama_blob('c');
  // The orphan is removed without any find beforehand: prune checks against its own scan, frees 0
  // and reports the id as skipped.
  fs::remove(orphan);
  const json answer = prune({w.orphan_id()});
  EXPECT_EQ(answer.at("pruned"), json::array());
  EXPECT_EQ(answer.at("skipped")[0].at("reason"), "Not found in a fresh scan");
  EXPECT_EQ(answer.at("freedBytes"), 0);
}

TEST(StoreWasteCommands, ADownloadStillBeingWrittenIsLeftAlone) {
  struct Case {
    const char* what;
    int flags;  // how this process holds the file open
    bool pruned;
  };
  const Case cases[] = {
      {"open for appending, as the hub library downloads", O_WRONLY | O_APPEND, false},
      {"open for reading and writing, as a pull resumes", O_RDWR, false},
      {"open only for reading", O_RDONLY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    WasteLayout w(sb);
    const fs::path file = w.repo / "blobs/gggg.incomplete";
    // This process holds the file open during the prune; a read-only handle does not stop it, a
    // writable one does.
    const int fd = ::open(file.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const json answer = prune({w.incomplete_id('g')});
    EXPECT_EQ(answer.at("pruned").size(), c.pruned ? 1u : 0u);
    if (!c.pruned) {
      EXPECT_EQ(
          answer.at("skipped"),
          json::array({{{"id", w.incomplete_id('g')},
                        {"reason", file.string() + " is open for writing by another program; not "
                                                   "touched"}}}));
    }
    EXPECT_EQ(present(file), !c.pruned);
    ::close(fd);
    // Once the download has let go of it, it can be pruned.
    if (!c.pruned) {
      // Closing the handle is enough for the same id to be pruned.
      EXPECT_EQ(prune({w.incomplete_id('g')}).at("pruned").size(), 1u);
    }
  }
}

// Lets another user reach `file`: every folder from the sandbox down to it
// may be searched.
void open_the_way(const Sandbox& sb, const fs::path& file) {
  // Stops at the sandbox root, or at the filesystem root, where parent_path returns the same path,
  // so the loop ends even for a path outside the sandbox.
  for (fs::path at = file.parent_path();; at = at.parent_path()) {
    ::chmod(at.c_str(), 0755);
    if (at == sb.root() || at == at.parent_path()) break;
  }
}

// A shared cache: another user's download is seen through a read lease, where
// /proc shows only our own processes.
TEST(StoreWasteCommands, ADownloadAnotherUserWritesIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second user";
  Sandbox sb;
  WasteLayout w(sb);
  const fs::path file = w.repo / "blobs/gggg.incomplete";
  open_the_way(sb, file);
  // uid and gid 65534 stand for the second user; the file must be theirs for the check to go
  // through a lease rather than /proc.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // The pipe makes the parent wait until the child has opened the file; the child sends 'y' or 'n'
  // and then holds the handle until it is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // A non-empty string from become_user means switching user failed.
    if (!test::become_user(65534, 65534).empty()) ::_exit(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const json answer = prune({w.incomplete_id('g')});
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child is killed and reaped, because a failed ASSERT returns at once and
  // would leave the writer running.
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(answer.at("pruned"), json::array());
  EXPECT_EQ(
      answer.at("skipped"),
      json::array(
          {{{"id", w.incomplete_id('g')},
            {"reason", file.string() + " is open for writing by another program; not touched"}}}));
  EXPECT_TRUE(present(file));
  // The download has stopped: it can go.
  EXPECT_EQ(prune({w.incomplete_id('g')}).at("pruned"), json::array({w.incomplete_id('g')}));
}

// Without root, a file of another user cannot be asked about: it is left
// alone, while our own files in the same cache are pruned.
TEST(StoreWasteCommands, AnotherUsersFileIsNotPrunedWithoutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  Sandbox sb;
  WasteLayout w(sb);
  const fs::path theirs = w.repo / "blobs/gggg.incomplete";
  open_the_way(sb, theirs);
  // The whole sandbox is given to 65533 with lchown, which does not follow links, and then only
  // theirs is handed to 65534.
  for (const auto& e : fs::recursive_directory_iterator(sb.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), 65533, 65533), 0) << e.path();
  ASSERT_EQ(::chown(sb.root().c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // The prune runs in a child that drops to 65533, so the test process keeps root; an empty string
  // means every check passed.
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (auto failed = test::become_user(65533, 65533); !failed.empty()) return failed;
    // 'f' belongs to the prune's own user and is pruned; 'g' cannot be checked for writers and is
    // skipped.
    const json answer = prune({w.incomplete_id('g'), w.incomplete_id('f')});
    const json want_skipped = json::array(
        {{{"id", w.incomplete_id('g')},
          {"reason", theirs.string() +
                         " belongs to another user and cannot be checked for writers; not "
                         "touched"}}});
    if (answer.at("skipped") != want_skipped) return "skipped: " + answer.dump();
    if (answer.at("pruned") != json::array({w.incomplete_id('f')}))
      return "pruned: " + answer.dump();
    if (!present(theirs)) return "their download was pruned";
    return {};
  });
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
}

// A file with several names is pruned under all of them and counted once.
TEST(StoreWasteCommands, AFileUnderSeveralNamesGoesWhollyAndCountsOnce) {
  struct Case {
    const char* what;
    fs::path (*second_name)(const WasteLayout&);
    std::vector<std::string> (*ids)(const WasteLayout&);
    fs::path (*store)(const WasteLayout&);
  };
  const Case cases[] = {
      {"a detached revision's own blob, linked to another name in blobs",
       [](const WasteLayout& w) { return w.repo / "blobs" / (w.old_only + "-copy"); },
       [](const WasteLayout& w) { return std::vector<std::string>{w.detached_id()}; },
       [](const WasteLayout& w) { return w.repo; }},
      {"an Ollama orphan known under a second name",
       [](const WasteLayout& w) { return w.ollama / "blobs" / (test::ollama_blob('c') + "-x"); },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.orphan_id(),
                                         "waste:orphanBlob:" + test::ollama_blob('c') + "-x"};
       },
       [](const WasteLayout& w) { return w.ollama; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sb;
    WasteLayout w(sb);
    // A second name ending in -x marks the Ollama case, whose first name is blob 'c'; otherwise
    // the first name is the detached revision's own blob.
    const fs::path first =
        c.second_name(w).parent_path() / (c.second_name(w).filename().string().ends_with("-x")
                                              ? test::ollama_blob('c')
                                              : w.old_only);
    // A hard link gives one inode a second name in the same store.
    ASSERT_EQ(::link(first.c_str(), c.second_name(w).c_str()), 0);
    const std::uint64_t before = test::allocated_bytes(c.store(w));
    const json answer = prune(c.ids(w));
    EXPECT_EQ(answer.at("pruned"), json(c.ids(w)));
    EXPECT_EQ(answer.at("skipped"), json::array());
    EXPECT_FALSE(present(first));
    EXPECT_FALSE(present(c.second_name(w)));
    // Freed bytes equal to the drop in allocation show the shared inode was counted once; counting
    // each name would report twice the drop.
    EXPECT_EQ(answer.at("freedBytes").get<std::uint64_t>(),
              before - test::allocated_bytes(c.store(w)));
  }
}

}  // namespace
}  // namespace corvane
