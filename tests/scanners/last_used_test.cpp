// When each record's model data was last read: the access times of the files
// that running the model reads, by each store's own layout.
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "core/access_times.hpp"
#include "scanners/scanners.hpp"
#include "support/access_time.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;
using test::set_atime;
using test::set_mtime;
namespace fs = std::filesystem;

// One modification time shared by every file, older than every access time set below, so a scanner
// that reported the modification time would miss each expected value.
constexpr std::int64_t kWritten = 1'600'000'000;  // every file's modification time

// A file of the given size, written long ago and last read at `read`.
fs::path model_file(const Sandbox& s, const std::string& relative, std::uint64_t size,
                    std::int64_t read) {
  // Returns the path, so a case can create its file and name the record it expects in a single
  // expression.
  const fs::path p = s.sparse(relative, size);
  set_mtime(p, kWritten);
  set_atime(p, read);
  return p;
}

// Matches on the exact text of primary_path against the path's native form and returns the first
// such record, or nullptr; callers assert on nullptr before they dereference.
const ModelEntry* record_with_path(const ScanResult& r, const fs::path& path) {
  for (const auto& m : r.models)
    if (m.primary_path == path.native()) return &m;
  return nullptr;
}

// Each case pairs a store's layout with the single access time its record must report, both in
// ModelEntry::last_used and in the JSON lastUsed field.
TEST(LastUsed, EachStoreTakesTheAccessTimesOfWhatRunningAModelReads) {
  Sandbox s;
  s.custom_folder("models");
  const std::string hub = ".cache/huggingface/hub/models--org--name";
  const std::string ollama = ".ollama/models";
  const std::string manifest = ollama + "/manifests/registry.ollama.ai/library/tiny/latest";

  // Ollama: the tag's layers were last read at 1'650'000'008; its manifest
  // later, and an orphan blob at its own time.
  const std::string config(64, 'a'), weights(64, 'b'), orphan(64, 'c');
  // The config blob is read at …007 and the weights at …008, so the tag should report the newer
  // layer, 1'650'000'008.
  model_file(s, ollama + "/blobs/sha256-" + config, 10, 1'650'000'007);
  model_file(s, ollama + "/blobs/sha256-" + weights, 1000, 1'650'000'008);
  // No manifest names this digest, so it becomes a record of its own and reports its own access
  // time, …009.
  const fs::path orphan_blob = model_file(s, ollama + "/blobs/sha256-" + orphan, 10, 1'650'000'009);
  const fs::path tag =
      s.file(manifest, R"({"config":{"digest":"sha256:)" + config + R"(","size":10},"layers":[)" +
                           R"({"digest":"sha256:)" + weights + R"(","size":1000}]})");
  set_mtime(tag, kWritten);
  // The manifest is read later than any layer; the expected 1'650'000'008 shows that the
  // manifest's own access time is passed over.
  set_atime(tag, 1'700'000'000);

  // The hub cache: the blobs the snapshot leads to, not one it does not.
  model_file(s, hub + "/blobs/x", 100, 1'650'000'010);
  // Blobs x and y are reached through relative links in the snapshot, and y is read later, at
  // …011.
  model_file(s, hub + "/blobs/y", 100, 1'650'000'011);
  // Blob z has the newest access time of all three, but no snapshot links to it, so the expected
  // …011 shows that unreferenced blobs do not count.
  model_file(s, hub + "/blobs/z", 100, 1'650'000'050);
  s.link(hub + "/snapshots/rev/a.bin", "../../blobs/x");
  s.link(hub + "/snapshots/rev/sub/b.bin", "../../../blobs/y");
  // refs/main names the revision folder "rev" that holds the snapshot links.
  s.file(hub + "/refs/main", "rev");

  struct Case {
    const char* store;
    fs::path path;  // the record's primary path
    std::optional<std::int64_t> last_used;
  };
  const std::vector<Case> cases = {
      {"custom folder", model_file(s, "models/c.gguf", 2'000'000, 1'650'000'001), 1'650'000'001},
      {"LM Studio", model_file(s, ".lmstudio/models/pub/m/l.gguf", 1000, 1'650'000'002),
       1'650'000'002},
      {"ComfyUI",
       model_file(s, "ComfyUI/models/checkpoints/k.safetensors", 2'000'000, 1'650'000'003),
       1'650'000'003},
      {"loose", model_file(s, "Downloads/d.Q8_0.gguf", 20'000'000, 1'650'000'004), 1'650'000'004},
      {"folder of files (the newest)",
       [&] {
         // Both files sit in one folder: a.jsonl is read at …006 and b.jsonl at …005, so the
         // folder's record must take the later time, 006.
         model_file(s, ".claude/projects/p/a.jsonl", 60'000, 1'650'000'006);
         model_file(s, ".claude/projects/p/b.jsonl", 60'000, 1'650'000'005);
         // The record for this kind of store has the folder itself as its primary path, not either
         // file.
         return s.path(".claude/projects/p");
       }(),
       1'650'000'006},
      {"Ollama tag (its layers, not its manifest)", tag, 1'650'000'008},
      {"Ollama orphan blob", orphan_blob, 1'650'000'009},
      {"hub repository (the newest blob its snapshots use)", s.path(hub), 1'650'000'011},
  };

  // One scan over the whole sandbox serves every case below.
  const ScanResult result = run_scan(true);
  for (const Case& c : cases) {
    const ModelEntry* m = record_with_path(result, c.path);
    ASSERT_NE(m, nullptr) << c.store << ": no record at " << c.path;
    EXPECT_EQ(m->last_used, c.last_used) << c.store;
    // Every case has a time here, so value_or(0) only supplies the type the JSON comparison needs.
    EXPECT_EQ(to_json(*m)["lastUsed"], c.last_used.value_or(0)) << c.store;
  }
}

// The two parts of one llama.cpp model make a single record with both paths. The parts are read at
// …001 and …002, and the record reports the newer, 1'650'000'002.
TEST(LastUsed, SplitPartsTakeTheNewestPart) {
  Sandbox s;
  model_file(s, ".cache/llama.cpp/big-00001-of-00002.gguf", 1000, 1'650'000'001);
  model_file(s, ".cache/llama.cpp/big-00002-of-00002.gguf", 1000, 1'650'000'002);
  const ScanResult result = run_scan(false);
  const ModelEntry* m = nullptr;
  for (const auto& r : result.models)
    if (r.source == ModelSource::LlamaCpp) m = &r;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->all_paths.size(), 2u);
  EXPECT_EQ(m->last_used, 1'650'000'002);
}

// noatime_devices reads mountinfo text and yields the device numbers from the major:minor field. A
// device is in the set only when every one of its mount lines has noatime in the mount options
// before " - ". The options after the separator belong to the file system and do not count.
TEST(LastUsed, NoatimeDevicesAreThoseEveryMountOfWhichSkipsAccessTimes) {
  struct Case {
    const char* name;
    const char* mountinfo;
    std::unordered_set<std::uint64_t> noatime;
  };
  const Case cases[] = {
      {"one noatime mount",
       "36 35 0:50 / /mnt/models rw,noatime shared:1 - tmpfs tmpfs rw\n",
       {makedev(0, 50)}},
      {"relatime records reads", "36 35 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n", {}},
      {"a bind mount of the device without noatime still records",
       "36 35 8:2 / /a rw,noatime - ext4 /dev/sda2 rw\n37 35 8:2 /x /b rw,relatime - ext4 "
       "/dev/sda2 rw\n",
       {}},
      {"both mounts noatime",
       "36 35 8:2 / /a rw,noatime - ext4 /dev/sda2 rw\n37 35 8:2 /x /b ro,noatime - ext4 "
       "/dev/sda2 ro",
       {makedev(8, 2)}},
      {"a noatime in the file system's own options is not the mount's",
       "36 35 8:3 / /c rw,relatime - ext4 /dev/sda3 rw,noatime\n",
       {}},
      {"lines too short or without a device are passed over",
       "36 35\n37 35 x:y / /d rw,noatime - tmpfs tmpfs rw\n",
       {}},
  };
  // The "0:50" field maps to makedev(0, 50). Malformed lines, such as one with two fields or
  // "x:y", add nothing and raise no failure.
  for (const Case& c : cases) EXPECT_EQ(noatime_devices(c.mountinfo), c.noatime) << c.name;
}

// A tmpfs on `at` mounted with or without noatime (in the test's own mount
// namespace); "" or what failed.
std::string mount_tmpfs(const fs::path& at, bool noatime) {
  // MS_STRICTATIME makes every read update the access time, so the other branch has a reliable
  // expected time. A failed mount becomes a "SKIP: " text that expect_child turns into a skipped
  // test instead of a failure.
  if (::mount("corvane-test", at.c_str(), "tmpfs", noatime ? MS_NOATIME : MS_STRICTATIME,
              "size=64m") != 0)
    return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
  return "";
}

// A child that reports a skip, or returns text starting with "SKIP: ", skips the test. Any other
// outcome must be Passed, and the child's text is shown when it is not.
void expect_child(const test::ChildOutcome& outcome) {
  if (outcome.kind == test::ChildOutcome::Skipped || outcome.text.starts_with("SKIP: "))
    GTEST_SKIP() << outcome.text;
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
}

// Both mount kinds run in turn, each in a fresh sandbox and its own child process, where the tmpfs
// is mounted.
TEST(LastUsed, AVolumeMountedNoatimeTellsNothingAndSaysSo) {
  for (const bool noatime : {true, false}) {
    SCOPED_TRACE(noatime ? "noatime" : "strictatime");
    Sandbox s;
    const fs::path folder = s.custom_folder("models");
    expect_child(test::run_in_child(
        [&]() -> std::string {
          // The tmpfs is mounted over the folder before the model file is written, so the file
          // lives on the mounted volume.
          if (auto failed = mount_tmpfs(folder, noatime); !failed.empty()) return failed;
          const fs::path file = model_file(s, "models/m.gguf", 2'000'000, 1'650'000'001);
          const ScanResult result = run_scan(false);
          const ModelEntry* m = record_with_path(result, file);
          if (!m) return "no record of " + file.native();
          const std::string note(kNoAccessTimesText);
          // The note counts as given only when the description exists and contains
          // kNoAccessTimesText.
          const bool noted = m->description && m->description->find(note) != std::string::npos;
          // On noatime the record must have no time and must carry the note. On strictatime it
          // must have exactly 1'650'000'001 and no note.
          if (noatime && (m->last_used || !noted))
            return "a noatime volume gave " + to_json(*m).dump();
          if (!noatime && (m->last_used != 1'650'000'001 || noted))
            return "a volume that records reads gave " + to_json(*m).dump();
          // With no time the JSON field must be null rather than 0.
          if (noatime && to_json(*m)["lastUsed"] != nullptr) return "lastUsed is not null";
          return "";
        },
        true));
  }
}

}  // namespace
}  // namespace corvane
