// Trashing a model whose path is a link to its data elsewhere (what a move to
// another drive leaves behind), and Ollama layers that go with the last tag
// that uses them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "core/toolkit.hpp"
#include "reclaim/mounts.hpp"
#include "reclaim/trash_log.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::content_of_size;
using test::read_all;
using test::Sandbox;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Commands through one session, as the page calls them.
class Page {
 public:
  // Runs a command through the page's one session and returns the raw Answer, for tests that
  // expect a failure.
  Answer answer(std::string_view name, const json& args) {
    return execute(*find_command(name), args, session_.context());
  }
  // Expects success, printing the command name and answer otherwise, and returns the parsed JSON.
  json call(std::string_view name, const json& args = json::object()) {
    Answer answer = this->answer(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return json::parse(answer.json);
  }
  // Scans without loose files; records' ids, names and paths come from its models list.
  json scan() { return call("scan_all", {{"includeLoose", false}}); }
  // The page's single trash of a scanned record.
  json trash(const json& record) {
    // sizeBytes comes from the record's reclaimableBytes, so the entry's size is what the scan
    // counted.
    return call("move_to_trash", {{"modelId", record["id"]},
                                  {"modelName", record["name"]},
                                  {"source", record["source"]},
                                  {"sizeBytes", record["reclaimableBytes"]},
                                  {"allPaths", record["allPaths"]}});
  }
  // The bulk command takes only ids and finds the records itself.
  json trash_many(const std::vector<std::string>& ids) {
    return call("move_models_to_trash", {{"modelIds", ids}, {"includeLoose", false}});
  }

 private:
  HeadlessDesktop desktop_;
  // session_ is built from desktop_, which member order constructs first.
  CommandSession session_{desktop_};
};

// Returns the record with the given id, or an empty object after a non-fatal failure that prints
// the whole scan.
json record_of(const json& scan, const std::string& id) {
  for (const auto& m : scan["models"])
    if (m["id"] == id) return m;
  ADD_FAILURE() << "no record " << id << " in " << scan.dump();
  return json::object();
}

// A log that does not exist yet means no entries.
std::vector<TrashEntry> logged(const Sandbox& s) {
  const auto path = s.path(".corvane/trash_log.json");
  if (!fs::exists(path)) return {};
  auto entries = parse_trash_log(read_all(path));
  EXPECT_TRUE(entries);
  return entries ? *entries : std::vector<TrashEntry>{};
}

// symlink_status counts a dangling link as present, so this is true only when nothing at all is at
// the path.
bool gone(const fs::path& path) {
  return !fs::exists(fs::symlink_status(path));
}

// lstat measures the link itself, not its target; st_blocks counts 512-byte units.
std::uint64_t own_blocks(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// canonical resolves links first, so the mount point is the target's volume; empty text when none
// is found.
std::string mount_text(const fs::path& path) {
  auto real = fs::canonical(path);
  auto mount = mount_point_of(real);
  return mount ? mount->native() : "";
}

// A Hugging Face repository whose folder was moved to `drive` and left
// behind as a link; returns the link.
fs::path moved_repository(const Sandbox& s, const std::string& weights) {
  s.file("drive/models--org--tiny/blobs/abc", weights);
  s.file("drive/models--org--tiny/refs/main", "0123");
  // The snapshot file is a relative link into blobs, so reading it through the outer link reaches
  // the weights.
  s.link("drive/models--org--tiny/snapshots/0123/w.bin", "../../blobs/abc");
  // The hub path becomes a link to the folder under drive.
  return s.link(".cache/huggingface/hub/models--org--tiny", s.path("drive/models--org--tiny"));
}

// With the page's single trash and with the bulk one: the link and its data
// leave together, count once, come back together and are deleted together.
TEST(TrashLinkedData, FolderMovedToAnotherFolderOfTheSameFileSystem) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "single");
    Sandbox s;
    const std::string weights = content_of_size(300'000, 'w');
    const fs::path link = moved_repository(s, weights);
    const fs::path data = fs::canonical(s.path("drive/models--org--tiny"));
    // Freed space is the target's disk usage plus the link's own blocks.
    const std::uint64_t freed = trash::disk_usage(data) + own_blocks(link);
    Page page;
    const json record = record_of(page.scan(), "hf-models--org--tiny");
    EXPECT_EQ(record["allPaths"], json::array({link.native()}));

    const json answer = bulk ? page.trash_many({"hf-models--org--tiny"}) : page.trash(record);
    EXPECT_EQ(answer["success"], true) << answer;
    // The data is listed before the link, the same order as the log's original_paths below.
    EXPECT_EQ(answer["deletedPaths"], json::array({data.native(), link.native()}));
    EXPECT_EQ(answer["freedBytes"], freed);
    // Both sit on one volume, so the whole amount is counted under the home trash's mount point.
    EXPECT_EQ(answer["volumes"],
              json::array(
                  {{{"mountPoint", mount_text(s.path(".local/share/Trash"))}, {"bytes", freed}}}));
    EXPECT_TRUE(gone(link));
    EXPECT_TRUE(gone(data));
    auto entries = logged(s);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].original_paths, (std::vector<std::string>{data, link}));

    page.call("restore_from_trash", {{"entryId", entries[0].id}});
    ASSERT_TRUE(fs::is_symlink(link));
    // The link comes back pointing at the canonical data folder.
    EXPECT_EQ(fs::read_symlink(link), data);
    EXPECT_EQ(read_all(data / "blobs/abc"), weights);
    EXPECT_EQ(read_all(link / "snapshots/0123/w.bin"), weights);
    EXPECT_TRUE(logged(s).empty());

    // Trash again from a fresh scan, then delete for good; neither comes back and files/ is empty.
    const json again = page.trash(record_of(page.scan(), "hf-models--org--tiny"));
    EXPECT_EQ(again["success"], true) << again;
    page.call("delete_permanently", {{"entryId", logged(s).at(0).id}});
    EXPECT_TRUE(gone(link));
    EXPECT_TRUE(gone(data));
    EXPECT_TRUE(fs::is_empty(s.path(".local/share/Trash/files")));
  }
}

// The folder the scan saw is renamed and a new one put at its path; the trash is refused, and the
// link and new data stay.
TEST(TrashLinkedData, TargetThatChangedSinceTheScanIsNotTouched) {
  Sandbox s;
  const fs::path link = moved_repository(s, "w");
  Page page;
  const json record = record_of(page.scan(), "hf-models--org--tiny");
  fs::rename(s.path("drive/models--org--tiny"), s.path("drive/old"));
  s.file("drive/models--org--tiny/blobs/other", "other");
  const fs::path data = fs::canonical(s.path("drive/models--org--tiny"));
  const json answer = page.trash(record);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"],
            "Cannot trash " + data.native() + ": it is no longer what the scan found; scan again");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(data / "blobs/other"), "other");
  EXPECT_TRUE(logged(s).empty());
}

// A folder at the link's place blocks the restore, and the data stays in the trash meanwhile.
TEST(TrashLinkedData, DataStaysInTheTrashWhileItsLinksPlaceIsTaken) {
  Sandbox s;
  const fs::path link = moved_repository(s, "w");
  const fs::path data = fs::canonical(s.path("drive/models--org--tiny"));
  Page page;
  EXPECT_EQ(page.trash(record_of(page.scan(), "hf-models--org--tiny"))["success"], true);
  s.dir(".cache/huggingface/hub/models--org--tiny");
  const std::string id = logged(s).at(0).id;
  Answer answer = page.answer("restore_from_trash", {{"entryId", id}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            "\"Something already exists at " + link.native() + ". Move it away and try again.\"");
  EXPECT_TRUE(gone(data));
  // Removes the empty folder created above so the link's place is free.
  fs::remove(link);
  page.call("restore_from_trash", {{"entryId", id}});
  EXPECT_EQ(read_all(link / "blobs/abc"), "w");
}

// A link to data on a file system of its own needs a mount: a child process
// mounts a tmpfs in a private mount namespace and reports what failed.
class Checks {
 public:
  // The child cannot report through gtest to the parent, so failures are gathered as text and sent
  // through the pipe.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

// Exit code the child uses to say it could not get private mounts; the parent turns it into a
// skip.
constexpr int kNoMount = 77;

// A 16 MiB tmpfs; returns false when mounting is not allowed.
bool mount_tmpfs(const fs::path& at) {
  fs::create_directories(at);
  return ::mount("corvane-test", at.c_str(), "tmpfs", 0, "size=16m") == 0;
}

// Runs `body` in a child with private mounts; skips when mounts are not allowed.
void with_private_mounts(const std::function<void(Checks&)>& body) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Flushing before fork keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // A user namespace of its own keeping its ids, for root and for others
    // alike, so the trash folders on the new volume stay its own.
    if (!test::child_detail::enter_mount_namespace().empty()) ::_exit(kNoMount);
    Checks checks;
    body(checks);
    const std::string& text = checks.failures();
    // A failed write to the pipe exits with 2; otherwise the child exits 1 with failures, 0
    // without.
    if (!text.empty() && ::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(text.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string failures;
  char buffer[4096];
  // Reads until the child closes its end, so the whole failure text arrives.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    failures.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Only the kNoMount code skips; any other nonzero status fails with the child's text.
  if (WEXITSTATUS(status) == kNoMount)
    GTEST_SKIP() << "this system allows no private mount namespace, so no second volume";
  EXPECT_EQ(WEXITSTATUS(status), 0) << failures;
}

// with_link_targets makes the trash take the link's target with it; the size is 1.
TrashRequest linked_request(const std::string& id, const fs::path& link) {
  TrashRequest request{id, id, 1, "Custom", {link.native()}};
  request.with_link_targets = true;
  return request;
}

TEST(TrashLinkedData, DataOnAnotherVolumeGoesToThatVolumesTrash) {
  Sandbox s;
  with_private_mounts([&](Checks& check) {
    // Without a mount there is no second volume, so the child exits with kNoMount.
    if (!mount_tmpfs(s.path("drive"))) ::_exit(kNoMount);
    const fs::path drive = fs::canonical(s.path("drive"));
    struct Case {
      std::string name;
      bool folder;
    } cases[] = {{"model.gguf", false}, {"model-folder", true}};
    for (const auto& c : cases) {
      const std::string weights = content_of_size(200'000, c.folder ? 'f' : 'g');
      const fs::path data = drive / c.name;
      const fs::path weights_file = c.folder ? data / "weights.bin" : data;
      // Writes the weights through the sandbox at the same place under drive.
      s.file(("drive" / weights_file.lexically_relative(drive)).native(), weights);
      const fs::path link = s.link("models/" + c.name, data);
      const std::uint64_t data_bytes = trash::disk_usage(data);
      const std::uint64_t link_bytes = own_blocks(link);

      TrashResult result = trash_model(linked_request("m", link));
      check.expect(result.success, c.name + ": trashed: " + result.error.value_or(""));
      check.expect(gone(link) && gone(data), c.name + ": link and data left their places");
      // The volume's own trash is a folder at its root named .Trash- and the user's id.
      const fs::path volume_trash = drive / (".Trash-" + std::to_string(::getuid()));
      const fs::path stored = volume_trash / "files" / c.name;
      check.expect(read_all(c.folder ? stored / "weights.bin" : stored) == weights,
                   c.name + ": the data is in the drive's own trash");
      check.expect(fs::is_symlink(s.path(".local/share/Trash/files/" + c.name)),
                   c.name + ": the link is in the home trash");
      // Freed bytes are the data's usage plus the link's blocks, as on one volume.
      check.expect(result.freed_bytes == data_bytes + link_bytes,
                   c.name + ": freed " + std::to_string(result.freed_bytes) + ", not " +
                       std::to_string(data_bytes + link_bytes));
      // The drive's volume entry counts the data bytes only; the link counts on the home volume.
      const bool drive_counted = std::ranges::any_of(result.volumes, [&](const auto& v) {
        return v.mount_point == drive.native() && v.bytes == data_bytes;
      });
      check.expect(drive_counted, c.name + ": the drive's bytes are counted on the drive");

      auto entries = logged(s);
      check.expect(
          entries.size() == 1 &&
              entries[0].original_paths == std::vector<std::string>{data.native(), link.native()},
          c.name + ": one entry, data first");
      // Without exactly one entry the later steps have nothing to work on, so the lambda ends
      // here.
      if (entries.size() != 1) return;
      check.expect(restore_trash_entry(entries[0].id).has_value(), c.name + ": restored");
      check.expect(fs::is_symlink(link) && fs::read_symlink(link) == data,
                   c.name + ": the link is back");
      check.expect(read_all(weights_file) == weights, c.name + ": the data is back, unchanged");

      // Trash again and delete for good; both trash folders must end empty.
      trash_model(linked_request("m", link));
      entries = logged(s);
      check.expect(entries.size() == 1 && delete_trash_entry(entries[0].id).has_value(),
                   c.name + ": deleted for good");
      check.expect(gone(link) && gone(data), c.name + ": neither comes back");
      check.expect(
          fs::is_empty(volume_trash / "files") && fs::is_empty(s.path(".local/share/Trash/files")),
          c.name + ": both trash folders are empty");
    }
  });
}

// The file is written first, then the volume is remounted read-only so its trash folder cannot be
// created.
TEST(TrashLinkedData, VolumeWithoutAUsableTrashIsRefusedAndNothingMoves) {
  Sandbox s;
  with_private_mounts([&](Checks& check) {
    if (!mount_tmpfs(s.path("read-only-drive"))) ::_exit(kNoMount);
    const fs::path drive = fs::canonical(s.path("read-only-drive"));
    const fs::path data = fs::canonical(s.file("read-only-drive/model.gguf", "weights"));
    if (::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(kNoMount);
    const fs::path link = s.link("models/model.gguf", data);

    TrashResult result = trash_model(linked_request("m", link));
    const std::string trash = (drive / (".Trash-" + std::to_string(::getuid()))).native();
    check.expect(!result.success, "refused");
    // The error names the data, the trash folder it tried to create, and the system's reason.
    check.expect(result.error == "Cannot trash " + data.native() +
                                     ": cannot create the trash folder " + trash +
                                     ": Read-only file system",
                 "the reason: " + result.error.value_or(""));
    // Nothing counts as deleted or freed, nothing moves, and no entry is logged.
    check.expect(result.deleted_paths.empty() && result.freed_bytes == 0, "nothing counted");
    check.expect(fs::is_symlink(link) && read_all(data) == "weights", "nothing moved");
    check.expect(logged(s).empty(), "nothing logged");
  });
}

// An Ollama store with two tags that share one layer, each with a layer of
// its own.
struct OllamaStore {
  // Points OLLAMA_MODELS at the sandbox, then makes a 40,000-byte shared blob and tags alpha
  // (30,000) and beta (20,000).
  OllamaStore() {
    s.set_env("OLLAMA_MODELS", s.dir("ollama").native());
    shared = blob('s', 40'000);
    tag("alpha", blob('a', 30'000));
    tag("beta", blob('b', 20'000));
  }

  // The digest uses "sha256:" while the file name uses "sha256-", both followed by 64 copies of
  // seed; the size is kept in layers by digest.
  std::string blob(char seed, std::size_t size) {
    const std::string digest = "sha256:" + std::string(64, seed);
    const std::string name = "sha256-" + std::string(64, seed);
    s.file("ollama/blobs/" + name, content_of_size(size, seed));
    layers[digest] = size;
    return digest;
  }
  // Each manifest names its own blob as config and the shared blob as its single layer.
  void tag(const std::string& model, const std::string& own) {
    json manifest = {{"config", {{"digest", own}, {"size", layers[own]}}},
                     {"layers", {{{"digest", shared}, {"size", layers[shared]}}}}};
    s.file("ollama/manifests/registry.ollama.ai/library/" + model + "/latest", manifest.dump());
  }
  fs::path shared_blob() const { return s.path("ollama/blobs/sha256-" + std::string(64, 's')); }
  fs::path manifest(const std::string& model) const {
    return s.path("ollama/manifests/registry.ollama.ai/library/" + model + "/latest");
  }
  // The entry that holds the shared blob, if any.
  std::vector<std::string> entries_with_shared_blob() const {
    std::vector<std::string> out;
    for (const auto& e : logged(s))
      if (std::ranges::count(e.original_paths, shared_blob().native()) > 0) out.push_back(e.id);
    return out;
  }

  // First, so that the store's files go into it.
  Sandbox s;
  std::map<std::string, std::size_t> layers;
  std::string shared;
  // The shared blob's expected bytes, made by the same call as in blob.
  const std::string content = content_of_size(40'000, 's');
};

// The shared layer leaves with the last tag trashed, one by one or in bulk; a manifest that cannot
// be read keeps it in place.
TEST(SharedOllamaLayers, TheLastTagTakesTheSharedLayerAndItsRestoreBringsItBack) {
  struct Case {
    std::string name;
    bool bulk;
    bool unreadable;  // a third manifest cannot be read
  } cases[] = {
      {"one by one", false, false},
      {"in one bulk action", true, false},
      {"with an unreadable manifest", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaStore fresh;
    Sandbox& sb = fresh.s;
    // A third manifest that cannot be parsed.
    if (c.unreadable) sb.file("ollama/manifests/registry.ollama.ai/library/gamma/latest", "{");
    Page page;
    const json scan = page.scan();
    const json alpha = record_of(scan, "ollama-alpha-latest");
    const json beta = record_of(scan, "ollama-beta-latest");
    // Alpha's record lists two paths normally but one when a manifest is unreadable, and the
    // shared blob then stays.
    EXPECT_EQ(alpha["allPaths"].size(), c.unreadable ? 1u : 2u);

    if (c.bulk) {
      const json answer = page.trash_many({"ollama-alpha-latest", "ollama-beta-latest"});
      EXPECT_EQ(answer["success"], true) << answer;
      // In bulk, the shared blob appears once in deletedPaths.
      EXPECT_EQ(std::ranges::count(answer["deletedPaths"], json(fresh.shared_blob().native())), 1);
    } else {
      const json first = page.trash(alpha);
      EXPECT_EQ(first["success"], true) << first;
      // After alpha alone, beta still uses the shared blob, so it stays.
      EXPECT_EQ(read_all(fresh.shared_blob()), fresh.content) << "still used by beta";
      const json second = page.trash(beta);
      EXPECT_EQ(second["success"], true) << second;
    }
    const auto holders = fresh.entries_with_shared_blob();
    if (c.unreadable) {
      EXPECT_TRUE(holders.empty());
      EXPECT_EQ(read_all(fresh.shared_blob()), fresh.content);
      continue;
    }
    EXPECT_TRUE(gone(fresh.shared_blob()));
    ASSERT_EQ(holders.size(), 1u);
    const auto entries = logged(sb);
    ASSERT_EQ(entries.size(), 2u);
    // It went with beta, trashed last, and counts in beta's entry.
    EXPECT_EQ(holders[0], entries[1].id);
    // Beta's entry size is its reclaimable bytes plus the 40,000 of the shared blob.
    EXPECT_EQ(entries[1].size_bytes, beta["reclaimableBytes"].get<std::uint64_t>() + 40'000);

    // Restoring beta brings back the shared blob and beta's manifest; alpha stays trashed.
    page.call("restore_from_trash", {{"entryId", entries[1].id}});
    EXPECT_EQ(read_all(fresh.shared_blob()), fresh.content);
    EXPECT_TRUE(fs::exists(fresh.manifest("beta")));
    EXPECT_TRUE(gone(fresh.manifest("alpha")));
  }
}

// A link from another tool's folder into a checkpoint shows in the record's usedBy and makes it
// Risky; trashing it, alone or in bulk, warns that the link will break.
TEST(TrashLinkedData, TrashingARecordThatLinksPointIntoTellsTheyWillBreak) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "single");
    Sandbox s;
    const fs::path checkpoint = s.sparse("ComfyUI/models/checkpoints/x.safetensors", 2'000'000);
    const fs::path link = s.link(".lmstudio/models/pub/x/x.gguf", checkpoint);
    s.sparse("ComfyUI/models/checkpoints/free.safetensors", 2'000'000);
    Page page;
    const json scan = page.scan();
    const json record = record_of(scan, "comfy-x");
    EXPECT_EQ(record["usedBy"],
              json::array({{{"kind", "link"}, {"path", link.native()}, {"name", "x.gguf"}}}));
    EXPECT_EQ(record["deleteRisk"], "Risky");
    EXPECT_EQ(record_of(scan, "comfy-free")["usedBy"], json::array());

    const json answer = bulk ? page.trash_many({"comfy-x", "comfy-free"}) : page.trash(record);
    EXPECT_EQ(answer["success"], true) << answer;
    EXPECT_EQ(answer["brokenLinks"],
              json::array({"1 link points into x.safetensors; it will break"}));
  }
}

}  // namespace
}  // namespace corvane
