/*
 * Tests the size, reclaimable and on-disk byte figures that the scanners and `run_scan` give each
 * model record, and how hard links, sparse files and blobs shared between tags or stores change
 * them. Each case builds a fresh `Sandbox` home, lays out files with the helpers here, runs one
 * scanner or the whole scan, and finds records by id. Expected disk figures come from the file
 * system itself: `allocated_bytes` of an `lstat` result, or `du_bytes`, which counts each inode of
 * a tree once. `size_bytes` is the apparent size, while the reclaimable and disk figures drop to
 * zero for data that another record or a name outside every scanned folder keeps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/records.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::find_id;
using test::Sandbox;
using test::sandbox_folders;

// Ending of the description a later record gets when it shares a file with an earlier one; cases
// join it to the text they expect.
constexpr const char* kShared = " \u2014 shared data is kept";

// A file of `size` bytes of which only the first `written` hold data: a
// few blocks on disk, whatever its size.
fs::path partly_written(const Sandbox& sb, std::string_view relative, std::uint64_t size,
                        std::size_t written = 8192) {
  // Writes only `written` bytes, then `truncate` extends the file to `size`, so the hole past the
  // data takes no blocks; with 3'000'000 and 8192, the apparent size is 3'000'000 but only about 8
  // KiB is allocated.
  const fs::path p = sb.file(relative, test::content_of_size(written, 'w'));
  // Throws rather than going on, since every figure checked afterwards would describe a file of
  // the wrong size.
  if (::truncate(p.c_str(), static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot grow " + p.string());
  return p;
}

// Gives the inode of `target` a second name at `relative`, creating the parent folders first
// because `create_hard_link` needs them to exist.
fs::path hard_link(const Sandbox& sb, std::string_view relative, const fs::path& target) {
  const fs::path p = sb.path(relative);
  fs::create_directories(p.parent_path());
  fs::create_hard_link(target, p);
  return p;
}

// Path of the Ollama blob holding `layer`, named "sha256-" plus the layer; manifests use it to
// read the blob's real apparent size.
fs::path store_blob(const Sandbox& sb, const std::string& store, const char* layer) {
  return sb.path(store + "/blobs/sha256-" + layer);
}

// Uses `lstat`, so a symbolic link is described itself rather than its target; a failure throws
// instead of returning zeros.
struct stat status_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st;
}

// What `du -sB1` says of a tree: the blocks of everything in it, each inode once.
std::uint64_t du_bytes(const fs::path& top) {
  // (device, inode) pairs already counted: `emplace(...).second` is false when a hard link is met
  // again, so its blocks are added once, as `du` does.
  std::set<std::pair<dev_t, ino_t>> met;
  std::uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    const struct stat st = status_of(p);
    if (met.emplace(st.st_dev, st.st_ino).second) total += allocated_bytes(st);
  };
  add(top);
  // `symlink_status` keeps a linked top from being walked into; a plain file counts only itself.
  if (fs::is_directory(fs::symlink_status(top)))
    for (const auto& e : fs::recursive_directory_iterator(top)) add(e.path());
  return total;
}

// One record holds three names of a 150'000-byte inode plus a 60'000-byte file: size and
// reclaimable must be 150'000 + 60'000 = 210'000, not 510'000, and the disk figure must equal the
// blocks `du` finds under the record's folder.
TEST(DiskFigures, HardLinksInsideOneRecordCountOnce) {
  struct Case {
    const char* what;
    const char* folder;  // where the files are, below the home
    const char* id;
    // Scanner run over the sandbox's folders for this case.
    ScannerOutput (*scan)(const Folders&);
    // May differ from `folder`: for the hub case the files sit in the model's blobs folder, while
    // deleting the record removes the whole model folder.
    const char* record;  // the folder deleting the record removes
  };
  const Case cases[] = {
      {"coding cache", ".claude/projects/linked", "cache-claudecode-linked", scan_coding_caches,
       ".claude/projects/linked"},
      {"hub blobs", ".cache/huggingface/hub/models--o--linked/blobs", "hf-models--o--linked",
       scan_huggingface, ".cache/huggingface/hub/models--o--linked"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string folder = c.folder;
    const fs::path a = sb.file(folder + "/a", test::content_of_size(150'000, 'a'));
    hard_link(sb, folder + "/again-a", a);
    hard_link(sb, folder + "/sub/a-once-more", a);
    sb.file(folder + "/b", test::content_of_size(60'000, 'b'));

    auto out = c.scan(sandbox_folders(sb));
    const ModelEntry* m = find_id(out.models, c.id);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(m->size_bytes, 210'000u) << c.what;
    EXPECT_EQ(m->reclaimable_bytes, 210'000u) << c.what;
    EXPECT_EQ(m->disk_bytes, du_bytes(sb.path(c.record))) << c.what;
    // Only the file with other names is kept for the scan's cross-record check.
    ASSERT_EQ(m->shared_files.size(), 1u) << c.what;
    // Only `a` has more than one name, so it is the single shared entry; `b`, with one name, is
    // not listed.
    EXPECT_EQ(m->shared_files[0].inode, status_of(a).st_ino) << c.what;
    EXPECT_TRUE(m->shared_files[0].hard_linked) << c.what;
  }
}

// One inode reached from two records in one full scan: the record listed first keeps its full
// reclaimable and disk figures, the later one keeps its size but frees nothing and says whose data
// it shares, and the summary counts the data once.
TEST(DiskFigures, OneFileInTwoRecordsFreesItsDataOnceWithTheFirst) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> lay_out;
    const char* first_id;
    const char* later_id;
    // Full expected text; "{home}" is replaced by the sandbox home before the comparison.
    std::string later_description;
  };
  const std::string lm_name = "pub/model/weights.gguf";
  const Case cases[] = {
      {"LM Studio and ComfyUI by hard link",
       [](Sandbox& sb) {
         auto f = partly_written(sb, ".lmstudio/models/pub/model/weights.gguf", 3'000'000);
         hard_link(sb, "ComfyUI/models/checkpoints/weights.gguf", f);
       },
       "lmstudio-weights", "comfy-weights",
       "Stable Diffusion checkpoint; Shares 1 file with " + lm_name + " by hard link" + kShared},
      {"a custom folder and a loose file by hard link",
       [](Sandbox& sb) {
         sb.custom_folder("models");
         auto f = partly_written(sb, "models/tiny.gguf", 12'000'000);
         hard_link(sb, "Downloads/tiny.gguf", f);
       },
       "custom-tiny-12000000", "loose-tiny",
       "Shares 1 file with tiny.gguf by hard link" + std::string(kShared)},
      {"one name reported by ComfyUI and by a custom folder",
       [](Sandbox& sb) {
         // The third case uses no hard link: one path is seen both by the ComfyUI scanner and
         // through a custom folder set to ComfyUI's loras folder, so its expected text lacks "by
         // hard link".
         partly_written(sb, "ComfyUI/models/loras/style.safetensors", 2'000'000);
         sb.custom_folder("ComfyUI/models/loras");
       },
       "comfy-style", "custom-style-2000000",
       "Custom folder: " + std::string("{home}/ComfyUI/models/loras") +
           "; Shares 1 file with style.safetensors" + kShared},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    c.lay_out(sb);
    ScanResult scan = run_scan(true);
    const ModelEntry* first = find_id(scan.models, c.first_id);
    const ModelEntry* later = find_id(scan.models, c.later_id);
    ASSERT_NE(first, nullptr) << c.what;
    ASSERT_NE(later, nullptr) << c.what;
    // Pointer differences give positions in `scan.models`; the first record must be listed before
    // the later one.
    EXPECT_LT(first - scan.models.data(), later - scan.models.data()) << c.what;

    const struct stat st = status_of(first->primary_path);
    EXPECT_EQ(first->reclaimable_bytes, first->size_bytes) << c.what;
    EXPECT_EQ(first->disk_bytes, allocated_bytes(st)) << c.what;
    EXPECT_GT(first->disk_bytes, 0u) << c.what;
    EXPECT_EQ(later->size_bytes, first->size_bytes) << c.what;
    EXPECT_EQ(later->reclaimable_bytes, 0u) << c.what;
    EXPECT_EQ(later->disk_bytes, 0u) << c.what;
    std::string description = c.later_description;
    // 6 is the length of "{home}".
    if (auto at = description.find("{home}"); at != std::string::npos)
      description.replace(at, 6, sb.home().string());
    EXPECT_EQ(later->description, description) << c.what;
    // The first record carries no "Shares" note; only the later one does.
    EXPECT_EQ(first->description.value_or("").find("Shares"), std::string::npos) << c.what;

    // Deleting everything frees the file's data once.
    EXPECT_EQ(scan.summary.total_bytes, first->size_bytes) << c.what;
    // The summary's disk total is exactly the blocks of the one file, so the shared data is not
    // counted twice.
    EXPECT_EQ(scan.summary.total_disk_bytes, allocated_bytes(st)) << c.what;
  }
}

// When an inode also has a name outside every scanned folder, deleting the record cannot free its
// data. In the coding-cache case, `a` (150'000) and `b` (60'000) also live under "elsewhere",
// while `c` (7'000) does not, so size is 217'000 and reclaimable only 7'000. The second name of
// `a` inside the record does not change that.
TEST(DiskFigures, AFileWithANameOutsideEveryRecordFreesNothing) {
  struct Case {
    const char* what;
    std::function<void(Sandbox&)> lay_out;
    const char* id;
    std::uint64_t size;
    std::uint64_t reclaimable;  // what deleting the record frees
    const char* note;           // the end of the record's description
  };
  const Case cases[] = {
      {"an LM Studio file also kept in a backup folder",
       [](Sandbox& sb) {
         auto f = partly_written(sb, ".lmstudio/models/pub/model/weights.gguf", 3'000'000);
         hard_link(sb, "backup/weights.gguf", f);
       },
       "lmstudio-weights", 3'000'000, 0,
       "1 file also has a name outside the scanned folders \u2014 its data stays on disk"},
      {"two of three files of a coding cache linked from elsewhere",
       [](Sandbox& sb) {
         auto a = sb.file(".claude/projects/p/a", test::content_of_size(150'000, 'a'));
         auto b = sb.file(".claude/projects/p/b", test::content_of_size(60'000, 'b'));
         hard_link(sb, ".claude/projects/p/a-again", a);
         hard_link(sb, "elsewhere/a", a);
         hard_link(sb, "elsewhere/b", b);
         sb.file(".claude/projects/p/c", test::content_of_size(7'000, 'c'));
       },
       "cache-claudecode-p", 217'000, 7'000,
       "2 files also have names outside the scanned folders \u2014 their data stays on disk"},
      // Every name inside the records: nothing stays behind.
      {"a file with both names in one record",
       [](Sandbox& sb) {
         auto a = sb.file(".claude/projects/q/a", test::content_of_size(150'000, 'a'));
         hard_link(sb, ".claude/projects/q/sub/a", a);
       },
       "cache-claudecode-q", 150'000, 150'000, nullptr},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    c.lay_out(sb);
    ScanResult scan = run_scan(true);
    const ModelEntry* m = find_id(scan.models, c.id);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(m->size_bytes, c.size) << c.what;
    EXPECT_EQ(m->reclaimable_bytes, c.reclaimable) << c.what;
    // Each case yields one record, so the summary total follows what deleting frees, not the
    // apparent size.
    EXPECT_EQ(scan.summary.total_bytes, c.reclaimable) << c.what;
    const std::string description = m->description.value_or("");
    // A null note means the description must not mention "outside" at all.
    if (c.note)
      EXPECT_TRUE(description.ends_with(c.note)) << c.what << ": " << description;
    else
      EXPECT_EQ(description.find("outside"), std::string::npos) << c.what;
  }
}

// A link run makes the copies in several stores one file: its names are all
// in the scan's records, though the Ollama blob's is held by no tag's bytes
// when two tags use it.
TEST(DiskFigures, NamesOfALinkedFileInOtherStoresAreNotOutside) {
  struct Case {
    const char* what;
    // "common" makes both tags use the linked blob; "other" leaves it to tag "a" alone.
    const char* second_tag_layer;  // the other tag's layer
  };
  const Case cases[] = {
      {"a blob two Ollama tags use", "common"},
      {"a blob one Ollama tag uses", "other"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string store = ".ollama/models";
    // This blob gets LM Studio and hub names below, making one inode with names in three stores.
    const fs::path blob = partly_written(sb, store + "/blobs/sha256-common", 3'000'000);
    partly_written(sb, store + "/blobs/sha256-other", 1'000'000);
    // Writes a tag manifest with a fixed config and one layer whose size is read from the blob, so
    // the manifest matches the file on disk.
    auto manifest = [&](const char* tag, const char* layer) {
      sb.file(store + "/manifests/registry.ollama.ai/library/m/" + tag,
              std::string(
                  R"({"config":{"digest":"sha256:cfg","size":10},"layers":[{"digest":"sha256:)") +
                  layer + R"(","size":)" +
                  std::to_string(fs::file_size(store_blob(sb, store, layer))) + "}]}");
    };
    manifest("a", "common");
    manifest("b", c.second_tag_layer);
    hard_link(sb, ".lmstudio/models/pub/model/weights.gguf", blob);
    // The hub blob name is 64 'c' characters, the length of a sha256 hex digest.
    hard_link(sb, ".cache/huggingface/hub/models--pub--model/blobs/" + std::string(64, 'c'), blob);

    ScanResult scan = run_scan(false);
    const ModelEntry* lmstudio = find_id(scan.models, "lmstudio-weights");
    const ModelEntry* hub = find_id(scan.models, "hf-models--pub--model");
    ASSERT_NE(lmstudio, nullptr) << c.what;
    ASSERT_NE(hub, nullptr) << c.what;
    // Every name lies in a scanned folder, so no record may say a name is outside.
    for (const ModelEntry& m : scan.models)
      EXPECT_EQ(m.description.value_or("").find("outside"), std::string::npos)
          << c.what << ": " << m.id << ": " << m.description.value_or("");
    // Ollama keeps the data: deleting the other names frees nothing of it.
    EXPECT_EQ(lmstudio->reclaimable_bytes, 0u) << c.what;
    // The blob's data stays with Ollama, so the LM Studio record's disk figure is zero too.
    EXPECT_EQ(lmstudio->disk_bytes, 0u) << c.what;
    // Held by whichever tag the walk met first.
    for (const ModelEntry* m : {lmstudio, hub}) {
      // The tag named after "m:" depends on walk order, so only the start and end of the text are
      // checked.
      const std::string description = m->description.value_or("");
      EXPECT_TRUE(description.starts_with("Shares 1 file with m:") &&
                  description.ends_with(" by hard link \u2014 shared data is kept"))
          << c.what << ": " << m->id << ": " << description;
    }
  }
}

// Disk figures are the allocated blocks, not the sizes: 300 files of 1'000 bytes, a sparse file of
// 2'000'000'000 bytes, and a 50'000'000-byte file with only 100'000 written. The expected blocks
// are read from the file system, since block size depends on it.
TEST(DiskFigures, DiskBytesAreTheBlocksOfSmallFilesAndOfSparseOnes) {
  Sandbox sb;
  const fs::path cache = sb.dir(".claude/projects/many-small");
  // Files are spread over seven subfolders d0 to d6, with content letters cycling through 20
  // values.
  for (int i = 0; i < 300; ++i)
    sb.file(".claude/projects/many-small/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
            test::content_of_size(1'000, static_cast<char>('a' + i % 20)));
  sb.custom_folder("models");
  const fs::path sparse = sb.sparse("models/sparse.gguf", 2'000'000'000);
  const fs::path partly = partly_written(sb, "Downloads/partly.gguf", 50'000'000, 100'000);

  ScanResult scan = run_scan(true);
  struct Expect {
    const char* id;
    std::uint64_t size;
    std::uint64_t disk;
  };
  const Expect expected[] = {
      {"cache-claudecode-many-small", 300'000, du_bytes(cache)},
      {"custom-sparse-2000000000", 2'000'000'000, allocated_bytes(status_of(sparse))},
      {"loose-partly", 50'000'000, allocated_bytes(status_of(partly))},
  };
  std::uint64_t total_disk = 0, total = 0;
  for (const auto& e : expected) {
    const ModelEntry* m = find_id(scan.models, e.id);
    ASSERT_NE(m, nullptr) << e.id;
    EXPECT_EQ(m->size_bytes, e.size) << e.id;
    EXPECT_EQ(m->reclaimable_bytes, e.size) << e.id;
    EXPECT_EQ(m->disk_bytes, e.disk) << e.id;
    total += e.size;
    total_disk += e.disk;
  }
  // Small files take whole blocks; a sparse file takes next to nothing.
  EXPECT_GT(du_bytes(cache), 300'000u);
  EXPECT_LT(allocated_bytes(status_of(sparse)), 1'000'000u);
  EXPECT_GE(allocated_bytes(status_of(partly)), 100'000u);
  EXPECT_LT(allocated_bytes(status_of(partly)), 1'000'000u);

  // Exactly these three records exist, so the summary totals are their sums; the coding-cache
  // total is the 300 × 1'000 bytes.
  EXPECT_EQ(scan.models.size(), std::size(expected));
  EXPECT_EQ(scan.summary.total_bytes, total);
  EXPECT_EQ(scan.summary.total_disk_bytes, total_disk);
  EXPECT_EQ(scan.summary.bytes(ModelSource::CodingCache), 300'000u);
}

// Both tags name config "common"; tag "a" also has layer "own", and tag "b" has layer "gone", for
// which no blob exists. So a's disk figure is its manifest plus "own", and b's is its manifest
// alone.
TEST(DiskFigures, OllamaTagCountsItsManifestAndOwnBlobsOnDisk) {
  Sandbox sb;
  const std::string store = ".ollama/models";
  const fs::path own = partly_written(sb, store + "/blobs/sha256-own", 5'000'000);
  const fs::path common = partly_written(sb, store + "/blobs/sha256-common", 1'000'000);
  auto manifest = [&](const char* tag, const char* only) {
    return sb.file(store + "/manifests/registry.ollama.ai/library/m/" + tag,
                   std::string(R"({"config":{"digest":"sha256:common","size":1000000},)") +
                       R"("layers":[{"digest":"sha256:)" + only + R"(","size":5000000}]})");
  };
  const fs::path a = manifest("a", "own");
  const fs::path b = manifest("b", "gone");
  Folders folders = sandbox_folders(sb);
  folders.ollama_server.port = 1;  // nothing answers there

  auto out = scan_ollama(folders);
  const ModelEntry* ma = find_id(out.models, "ollama-m-a");
  const ModelEntry* mb = find_id(out.models, "ollama-m-b");
  ASSERT_NE(ma, nullptr);
  ASSERT_NE(mb, nullptr);
  // The common layer is kept for the other tag: in neither record's disk figure.
  EXPECT_EQ(ma->disk_bytes, allocated_bytes(status_of(a)) + allocated_bytes(status_of(own)));
  EXPECT_EQ(mb->disk_bytes, allocated_bytes(status_of(b)));
  // "common" does take blocks, so its absence from both disk figures is an exclusion, not a zero.
  EXPECT_GT(allocated_bytes(status_of(common)), 0u);
}

}  // namespace
}  // namespace corvane
