/*
 * Tests the Ollama scanner on sandboxed stores. In each store, manifests four folders deep under
 * manifests/ name a config and layers by digest and size, and the layers live under blobs/ as
 * files whose names use "-" where the digest has ":". The scanner turns each manifest into a tag
 * record whose size sums its layers, while its reclaimable bytes and paths leave out layers other
 * tags share. Blobs that no readable manifest names become orphan records, and manifests that
 * cannot be read become risky damaged rows that also stop any layer from being called free. The
 * helper scan() points the server probe at a port that refuses connections, so the server counts
 * as stopped unless a test says otherwise.
 */
#include "scanners/ollama.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "scanners/scanners.hpp"
#include "support/folders.hpp"
#include "support/local_port.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::LocalPort;
using test::Sandbox;

// The expected descriptions, which are compared as whole strings.
constexpr const char* kSharedOne =
    "Shares 1 layer with other Ollama tags \u2014 shared data is kept";
constexpr const char* kSharedTwo =
    "Shares 2 layers with other Ollama tags \u2014 shared data is kept";
constexpr const char* kSystemWide =
    "System-wide Ollama install \u2014 may need `sudo ollama rm` instead";
constexpr const char* kOrphan = "Not referenced by any Ollama model \u2014 safe to remove";

// digest() is the manifest's form of a digest, made of 64 copies of one character; blob_name() is
// the file name of the same digest.
std::string digest(char c) {
  return "sha256:" + std::string(64, c);
}
std::string blob_name(char c) {
  return "sha256-" + std::string(64, c);
}

using Layers = std::vector<std::pair<std::string, std::uint64_t>>;

// A models folder with helpers to lay out manifests and blobs.
struct Store {
  // A reference to the test's sandbox, so a Store must not outlive it.
  const Sandbox& sb;
  fs::path models;

  fs::path manifest_at(const std::string& relative, const std::string& text) const {
    return sb.file((models / "manifests" / relative).string(), text);
  }
  // The first layer is the config.
  fs::path manifest(const std::string& relative, const Layers& layers,
                    std::int64_t mtime = 1'700'000'000) const {
    // Each layer gets a placeholder mediaType. Entry 0 goes under "config" and the rest go under
    // "layers".
    nlohmann::json doc = {{"schemaVersion", 2}, {"layers", nlohmann::json::array()}};
    for (std::size_t i = 0; i < layers.size(); ++i) {
      nlohmann::json layer = {
          {"mediaType", "application/x"}, {"digest", layers[i].first}, {"size", layers[i].second}};
      if (i == 0)
        doc["config"] = layer;
      else
        doc["layers"].push_back(layer);
    }
    auto p = manifest_at(relative, doc.dump());
    // The modification time is set after the write, so a tag's expected last_modified holds.
    test::set_mtime(p, mtime);
    return p;
  }
  // Blobs are old unless asked otherwise: a young one may be a pull's.
  fs::path blob(char c, std::uint64_t size = 10, std::int64_t mtime = 1'600'000'000) const {
    // The file is sparse, so a blob can claim gigabytes without using the disk.
    auto p = sb.sparse((models / "blobs" / blob_name(c)).string(), size);
    test::set_mtime(p, mtime);
    return p;
  }
  // Names a blob's path without creating the file, for expected path lists and missing-blob cases.
  fs::path blob_path(char c) const { return models / "blobs" / blob_name(c); }
};

// The sandbox's folders, with the server asked for on the given port.
Folders folders_for(const Sandbox& sb, std::uint16_t port) {
  Folders folders = test::sandbox_folders(sb);
  // Sets only the port the scan probes for a running server.
  folders.ollama_server.port = port;
  return folders;
}

// A scan with the server counted as not running.
ScannerOutput scan(const Folders& folders) {
  // Nothing answers on this port, so the scan counts the server as stopped. The caller's folders
  // are copied, so they are left unchanged.
  LocalPort closed(false);
  Folders closed_server = folders;
  closed_server.ollama_server.port = closed.port();
  return scan_ollama(closed_server);
}
ScannerOutput scan(const Sandbox& sb) {
  return scan(test::sandbox_folders(sb));
}

// Returns the first record with the id, since ids can repeat across registries.
const ModelEntry* find(const ScannerOutput& out, std::string_view id) {
  for (const auto& m : out.models)
    if (m.id == id) return &m;
  return nullptr;
}

std::vector<std::string> ids(const ScannerOutput& out) {
  std::vector<std::string> v;
  for (const auto& m : out.models) v.push_back(m.id);
  return v;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A manifest's own bytes on disk, which a tag's reclaimable bytes include.
std::uint64_t bytes_of(const fs::path& p) {
  return fs::file_size(p);
}

TEST(OllamaScan, TagsSharingLayersKeepSharedDataOutOfReclaimableAndPaths) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // a shares layer s with b and layer t with c.
  auto a = s.manifest("registry.ollama.ai/library/alpha/latest",
                      {{digest('1'), 500},
                       {digest('s'), 6'000'000'000},
                       {digest('t'), 4'000'000'000},
                       {digest('a'), 2'000'000'000}},
                      1'700'000'001);
  auto b = s.manifest("registry.ollama.ai/library/beta/7b",
                      {{digest('2'), 400}, {digest('s'), 6'000'000'000}, {digest('b'), 3'000}});
  auto c = s.manifest("registry.ollama.ai/library/gamma/q4",
                      {{digest('3'), 300}, {digest('t'), 4'000'000'000}});
  // Blob sizes on disk do not matter: sizes come from the manifests.
  for (char ch : {'1', '2', '3', 's', 't', 'a', 'b'}) s.blob(ch, 7);

  auto out = scan(sb);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.models.size(), 3u);

  const ModelEntry* ma = find(out, "ollama-alpha-latest");
  ASSERT_NE(ma, nullptr);
  EXPECT_EQ(ma->name, "alpha:latest");
  EXPECT_EQ(ma->source, ModelSource::Ollama);
  // The size is 500 + 6e9 + 4e9 + 2e9 = 12'000'000'500. Reclaimable is the manifest file plus
  // config 1 and own layer a; shared layers s and t are left out of both bytes and paths.
  EXPECT_EQ(ma->size_bytes, 12'000'000'500u);
  EXPECT_EQ(ma->reclaimable_bytes, bytes_of(a) + 500 + 2'000'000'000);
  EXPECT_EQ(ma->primary_path, a.string());
  EXPECT_EQ(ma->all_paths, (std::vector<std::string>{a.string(), s.blob_path('1').string(),
                                                     s.blob_path('a').string()}));
  EXPECT_EQ(ma->last_modified, 1'700'000'001);
  EXPECT_EQ(ma->delete_risk, DeleteRisk::Safe);
  EXPECT_EQ(ma->description, kSharedTwo);
  EXPECT_TRUE(ma->is_large);
  EXPECT_EQ(ma->quantization, std::nullopt);
  EXPECT_EQ(ma->partial_hash, std::nullopt);

  const ModelEntry* mb = find(out, "ollama-beta-7b");
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->name, "beta:7b");
  // The size is 400 + 6e9 + 3'000. At just over 6 GB this tag is not large, whereas alpha's 12 GB
  // is.
  EXPECT_EQ(mb->size_bytes, 6'000'003'400u);
  EXPECT_EQ(mb->reclaimable_bytes, bytes_of(b) + 400 + 3'000);
  EXPECT_EQ(mb->all_paths, (std::vector<std::string>{b.string(), s.blob_path('2').string(),
                                                     s.blob_path('b').string()}));
  EXPECT_EQ(mb->description, kSharedOne);
  EXPECT_FALSE(mb->is_large);

  const ModelEntry* mc = find(out, "ollama-gamma-q4");
  ASSERT_NE(mc, nullptr);
  // Gamma shares its only layer, t, so it frees just its manifest and its 300-byte config.
  EXPECT_EQ(mc->reclaimable_bytes, bytes_of(c) + 300);
  EXPECT_EQ(mc->description, kSharedOne);
}

TEST(OllamaScan, RepeatedDigestsCountOnce) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // The config digest stands in the layers too, and one layer is listed twice.
  auto p = s.manifest(
      "r/n/dup/latest",
      {{digest('c'), 100}, {digest('c'), 100}, {digest('x'), 1000}, {digest('x'), 1000}});
  s.blob('c');
  s.blob('x');
  auto out = scan(sb);
  ASSERT_EQ(out.models.size(), 1u);
  const auto& m = out.models[0];
  EXPECT_EQ(m.size_bytes, 1100u);
  EXPECT_EQ(m.reclaimable_bytes, bytes_of(p) + 1100);
  EXPECT_EQ(m.all_paths, (std::vector<std::string>{p.string(), s.blob_path('c').string(),
                                                   s.blob_path('x').string()}));
  // Repeats within one manifest are not sharing.
  EXPECT_EQ(m.description, std::nullopt);
}

TEST(OllamaScan, MissingBlobCountsInSizeOnly) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // Blob g is never written. Its 20e9 bytes stay in size_bytes and is_large, but not in
  // reclaimable bytes or paths.
  auto p = s.manifest("r/n/m/t", {{digest('c'), 10}, {digest('g'), 20'000'000'000}});
  s.blob('c');
  auto out = scan(sb);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].size_bytes, 20'000'000'010u);
  EXPECT_EQ(out.models[0].reclaimable_bytes, bytes_of(p) + 10);
  EXPECT_EQ(out.models[0].all_paths,
            (std::vector<std::string>{p.string(), s.blob_path('c').string()}));
  EXPECT_TRUE(out.models[0].is_large);
}

TEST(OllamaScan, BlobsWithoutManifestsFolderGiveNothing) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // Without a manifests folder, not even a 5 GB blob is reported as an orphan.
  s.blob('a', 5'000'000'000);
  auto out = scan(sb);
  EXPECT_TRUE(out.models.empty());
  EXPECT_TRUE(out.errors.empty());
}

TEST(OllamaScan, OnlyUnparseableManifestsMakeEveryBlobARiskyOrphan) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // Text that is not JSON and a negative size both fail to parse. Each gives a damaged row whose
  // id is built from the manifest path's last two parts, so r/n/m/bad becomes "m:bad".
  auto bad = s.manifest_at("r/n/m/bad", "{not json");
  auto negative = s.manifest_at(
      "r/n/m/negative", R"({"config":{"digest":")" + digest('a') + R"(","size":-1},"layers":[]})");
  auto big = s.blob('a', 12'000'000'000);
  test::set_mtime(big, 1'650'000'000);
  s.blob('b', 3);

  auto out = scan(sb);
  EXPECT_EQ(sorted(ids(out)),
            sorted({"ollama-damaged:m:bad", "ollama-damaged:m:negative",
                    "ollama-orphan-" + blob_name('a'), "ollama-orphan-" + blob_name('b')}));
  const ModelEntry* orphan = find(out, "ollama-orphan-" + blob_name('a'));
  ASSERT_NE(orphan, nullptr);
  // The 71-character blob name is shortened to its first 8 and last 8 characters around an
  // ellipsis.
  EXPECT_EQ(orphan->name, "Orphaned blob (sha256-a\u2026aaaaaaaa)");
  EXPECT_EQ(orphan->size_bytes, 12'000'000'000u);
  EXPECT_EQ(orphan->reclaimable_bytes, 12'000'000'000u);
  EXPECT_EQ(orphan->primary_path, big.string());
  EXPECT_EQ(orphan->all_paths, std::vector<std::string>{big.string()});
  EXPECT_EQ(orphan->last_modified, 1'650'000'000);
  // Those manifests may use it: never "safe to remove".
  EXPECT_EQ(orphan->delete_risk, DeleteRisk::Risky);
  ASSERT_TRUE(orphan->description);
  EXPECT_TRUE(
      orphan->description->starts_with("Not referenced by any readable Ollama manifest, but " +
                                       sb.path(".ollama/models/manifests").string()))
      << *orphan->description;
  EXPECT_TRUE(orphan->description->ends_with(" could not be read and may use it"));
  EXPECT_TRUE(orphan->is_large);

  // One "Cannot parse manifest" error per bad manifest, whichever order they come in.
  ASSERT_EQ(out.errors.size(), 2u);
  for (const auto& e : out.errors) {
    EXPECT_TRUE(e.starts_with("Cannot parse manifest " + bad.string() + ": ") ||
                e.starts_with("Cannot parse manifest " + negative.string() + ": "))
        << e;
  }
}

TEST(OllamaScan, UnreadableManifestIsReportedAndNoBlobIsClaimedOrSafe) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // Tags a and b share layer c; b's manifest cannot be read.
  auto good = s.manifest("r/n/a/latest", {{digest('c'), 10}, {digest('e'), 5}});
  // These bytes cannot be read as a manifest, so the error says "Cannot read", not "Cannot parse".
  // The manifest still gets a damaged row.
  auto broken = s.manifest_at("r/n/b/latest", "{\"config\":\"\xff\xfe\"}");
  s.blob('c');
  s.blob('d');
  s.blob('e');
  auto out = scan(sb);
  // Tags come first, then damaged rows, then orphans.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"ollama-a-latest", "ollama-damaged:b:latest",
                                                "ollama-orphan-" + blob_name('d')}));
  const ModelEntry* tag = find(out, "ollama-a-latest");
  ASSERT_NE(tag, nullptr);
  // Neither the shared layer nor its own may go with the tag: b may use them.
  EXPECT_EQ(tag->all_paths, std::vector<std::string>{good.string()});
  EXPECT_EQ(tag->description,
            "Layers kept: the manifest " + broken.string() + " could not be read and may use them");
  const ModelEntry* orphan = find(out, "ollama-orphan-" + blob_name('d'));
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(orphan->description, "Not referenced by any readable Ollama manifest, but " +
                                     broken.string() + " could not be read and may use it");
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.errors[0].starts_with("Cannot read manifest " + broken.string() + ": "))
      << out.errors[0];
}

// A pull renames each finished layer into the blobs folder long before it
// writes the manifest: those layers are not offered as safe to remove while
// they are young or a partial file newer than them says a pull is going.
TEST(OllamaScan, BlobsOfAPullInProgressAreNotCalledSafe) {
  constexpr const char* kPulling =
      "Written during a pull that may still be going \u2014 left alone until it is an hour old";
  // Blob times are set relative to the real clock, because the scanner judges a blob's age against
  // the time of the scan.
  const std::int64_t now = ::time(nullptr);
  struct Case {
    const char* what;
    std::int64_t blob_mtime;
    std::optional<std::int64_t> partial_mtime;
    bool safe;
  } cases[] = {
      {"an old orphan, no pull", 1'600'000'000, std::nullopt, true},
      {"written a minute ago", now - 60, std::nullopt, false},
      {"older than the hour, before the newest partial", now - 7200, now - 5000, true},
      {"older than the hour, after the newest partial", now - 7200, now - 9000, false},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    Store s{sb, sb.path(".ollama/models")};
    s.manifest("r/n/a/latest", {{digest('c'), 10}});
    s.blob('c');
    s.blob('d', 10, c.blob_mtime);
    if (c.partial_mtime) {
      // A 5-byte partial file beside the blobs, whose time is the only thing the case varies.
      auto partial = sb.sparse((s.models / "blobs" / (blob_name('e') + "-partial")).string(), 5);
      test::set_mtime(partial, *c.partial_mtime);
    }
    const auto out = scan(sb);
    const ModelEntry* orphan = find(out, "ollama-orphan-" + blob_name('d'));
    ASSERT_NE(orphan, nullptr) << c.what;
    EXPECT_EQ(orphan->delete_risk, c.safe ? DeleteRisk::Safe : DeleteRisk::Risky) << c.what;
    EXPECT_EQ(orphan->description, c.safe ? kOrphan : kPulling) << c.what;
  }
}

// Only r/n/m/t lies exactly four levels down. The three-level and five-level manifests are
// ignored, so blobs 3 and 5 become orphans after the tag.
TEST(OllamaScan, ManifestsOnlyCountExactlyFourLevelsDown) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  s.manifest("r/n/m/t", {{digest('c'), 10}});
  s.manifest("n/m/shallow", {{digest('3'), 10}});
  s.manifest("r/n/m/t2/deep", {{digest('5'), 10}});
  for (char ch : {'c', '3', '5'}) s.blob(ch);
  auto out = scan(sb);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(ids(out)[0], "ollama-m-t");
  EXPECT_EQ(sorted(ids(out)), sorted({"ollama-m-t", "ollama-orphan-" + blob_name('3'),
                                      "ollama-orphan-" + blob_name('5')}));
}

// A tag moved to another drive leaves a link to its manifest behind: it is
// still a tag, shown where its manifest lies, and its layers are in use. A link
// that leads nowhere readable is a manifest that cannot be read.
TEST(OllamaScan, AManifestThatIsALinkIsReadThroughIt) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // a and b share layer s; a's own layer a went to the other drive with it.
  auto b = s.manifest("r/n/b/latest", {{digest('2'), 10}, {digest('s'), 3'000}});
  // A second store outside the home, standing for the other drive.
  Store drive{sb, sb.root() / "drive"};
  auto moved = drive.manifest(
      "r/n/a/latest", {{digest('1'), 10}, {digest('s'), 3'000}, {digest('a'), 500}}, 1'700'000'123);
  // The home store keeps only a link to the moved manifest.
  const fs::path link = sb.link((s.models / "manifests/r/n/a/latest").string(), moved);
  for (char ch : {'1', '2', 's'}) s.blob(ch);
  drive.blob('a', 500);
  // Layer a also reaches the home blobs folder through a link.
  sb.link((s.models / "blobs" / blob_name('a')).string(), drive.blob_path('a'));

  auto out = scan(sb);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(sorted(ids(out)), sorted({"ollama-a-latest", "ollama-b-latest"}));
  const ModelEntry* ma = find(out, "ollama-a-latest");
  ASSERT_NE(ma, nullptr);
  EXPECT_EQ(ma->name, "a:latest");
  // The primary path is the link's resolved target, and last_modified is the moved manifest's
  // 1'700'000'123. The size is 10 + 3'000 + 500 = 3'510.
  EXPECT_EQ(ma->primary_path, fs::canonical(moved).string());
  EXPECT_EQ(ma->last_modified, 1'700'000'123);
  EXPECT_EQ(ma->size_bytes, 3'510u);
  // The shared layer stays with b as with a: neither takes it.
  EXPECT_EQ(ma->all_paths, (std::vector<std::string>{link.string(), s.blob_path('1').string(),
                                                     s.blob_path('a').string()}));
  EXPECT_EQ(ma->description, kSharedOne);
  const ModelEntry* mb = find(out, "ollama-b-latest");
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->all_paths, (std::vector<std::string>{b.string(), s.blob_path('2').string()}));
  // With b gone, the layer the moved tag uses is not unused.
  const Layers b_layers = {{digest('2'), 10}, {digest('s'), 3'000}};
  // Moves b's manifest aside, asks ollama_unused_blobs which of b's layers no remaining manifest
  // uses, then puts b back.
  auto unused_after_b = [&] {
    const fs::path aside = sb.root() / "b-aside";
    fs::rename(b, aside);
    std::vector<OllamaLayer> layers;
    for (const auto& [d, size] : b_layers) layers.push_back({d, size});
    auto unused = ollama_unused_blobs(s.models, layers);
    fs::rename(aside, b);
    return unused;
  };
  // Only blob 2 is unused. Layer s is still named by a's manifest, which is reached through the
  // link.
  EXPECT_EQ(unused_after_b(), std::vector<fs::path>{s.blob_path('2')});

  // The drive is gone: a's layers are unknown, nothing is called free (and
  // the link, which is no damaged file, is not offered for removal).
  fs::remove_all(drive.models);
  out = scan(sb);
  // Once the link leads nowhere, tag a disappears without a damaged row, and its config blob 1
  // becomes a risky orphan.
  EXPECT_EQ(ids(out),
            (std::vector<std::string>{"ollama-b-latest", "ollama-orphan-" + blob_name('1')}));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_TRUE(out.errors[0].starts_with("Cannot read manifest " + link.string() + ": "))
      << out.errors[0];
  mb = find(out, "ollama-b-latest");
  ASSERT_NE(mb, nullptr);
  // b keeps only its manifest in its paths, because the unreadable manifest may use its layers.
  EXPECT_EQ(mb->all_paths, std::vector<std::string>{b.string()});
  EXPECT_EQ(find(out, "ollama-orphan-" + blob_name('1'))->delete_risk, DeleteRisk::Risky);
  // No layer is called unused while any manifest cannot be read.
  EXPECT_TRUE(unused_after_b().empty());
}

// A manifest Ollama cannot load has a row, so that what keeps every layer
// from being counted can be removed.
TEST(OllamaScan, ADamagedManifestIsARiskyRowOfItsOwn) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  s.manifest("registry.ollama.ai/library/good/latest", {{digest('c'), 10}});
  // Truncated JSON makes the library/llama3/8b manifest unreadable, giving the id
  // "ollama-damaged:llama3:8b".
  auto bad = s.manifest_at("registry.ollama.ai/library/llama3/8b", "{\"config\":");
  test::set_mtime(bad, 1'690'000'000);
  s.blob('c');
  auto out = scan(sb);
  const ModelEntry* m = find(out, "ollama-damaged:llama3:8b");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "Damaged Ollama manifest llama3:8b");
  EXPECT_EQ(m->source, ModelSource::Ollama);
  EXPECT_EQ(m->delete_risk, DeleteRisk::Risky);
  EXPECT_EQ(m->description,
            "Ollama cannot load this model; removing the manifest lets Corvane count the layers "
            "again");
  EXPECT_EQ(m->primary_path, bad.string());
  EXPECT_EQ(m->all_paths, std::vector<std::string>{bad.string()});
  // A damaged row's size and reclaimable bytes are the manifest file's own bytes.
  EXPECT_EQ(m->size_bytes, bytes_of(bad));
  EXPECT_EQ(m->reclaimable_bytes, bytes_of(bad));
  EXPECT_EQ(m->last_modified, 1'690'000'000);
  // Removed, the layers count again.
  fs::remove(bad);
  out = scan(sb);
  EXPECT_EQ(ids(out), std::vector<std::string>{"ollama-good-latest"});
  // Once the damaged manifest is removed, the good tag lists its manifest and blob c again.
  EXPECT_EQ(out.models[0].all_paths.size(), 2u);
}

TEST(OllamaScan, SameModelUnderTwoRegistriesGetsTheSameName) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  s.manifest("registry.ollama.ai/library/llama3/latest", {{digest('a'), 1}});
  s.manifest("hf.co/someone/llama3/latest", {{digest('b'), 1}});
  auto out = scan(sb);
  // Ids and names ignore the registry and namespace, so both manifests give the same id and the
  // name "llama3:latest".
  EXPECT_EQ(ids(out), (std::vector<std::string>{"ollama-llama3-latest", "ollama-llama3-latest"}));
  for (const auto& m : out.models) EXPECT_EQ(m.name, "llama3:latest");
}

TEST(OllamaScan, DigestsCannotReachOutsideTheBlobsFolder) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  sb.file("victim", "keep me");
  // Digests shaped like paths, including one with an embedded NUL, never map to files.
  auto p = s.manifest("r/n/m/t", {{digest('c'), 10},
                                  {"../../../victim", 5},
                                  {"..", 6},
                                  {".", 7},
                                  {std::string("sha256:c\0/x", 11), 8}});
  s.blob('c');
  auto out = scan(sb);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].all_paths,
            (std::vector<std::string>{p.string(), s.blob_path('c').string()}));
  // All five sizes still count: 10 + 5 + 6 + 7 + 8 = 36. Only the manifest and blob c are
  // reclaimable or listed, and victim is not touched.
  EXPECT_EQ(out.models[0].size_bytes, 36u);
  EXPECT_EQ(out.models[0].reclaimable_bytes, bytes_of(p) + 10);
}

TEST(OllamaScan, SystemWideStoresAreDescribedAsSuch) {
  Sandbox sb;
  LocalPort closed(false);
  auto folders = folders_for(sb, closed.port());
  // The store under the second system root.
  Store s{sb, folders.ollama_system_roots[1] / ".ollama/models"};
  s.manifest("r/n/one/latest", {{digest('1'), 1}, {digest('s'), 2}});
  s.manifest("r/n/two/latest", {{digest('2'), 1}, {digest('s'), 2}});
  s.blob('o');
  auto out = scan_ollama(folders);
  ASSERT_EQ(out.models.size(), 3u);
  // The tags share layer s, yet each gets the system-wide text instead of the sharing text. The
  // orphan keeps its own text.
  EXPECT_EQ(out.models[0].description, kSystemWide);
  EXPECT_EQ(out.models[1].description, kSystemWide);
  EXPECT_EQ(out.models[2].id, "ollama-orphan-" + blob_name('o'));
  EXPECT_EQ(out.models[2].description, kOrphan);
}

TEST(OllamaScan, StoreReachedThroughALinkIsScannedOnceUnderTheHomePath) {
  Sandbox sb;
  LocalPort closed(false);
  auto folders = folders_for(sb, closed.port());
  Store system{sb, folders.ollama_system_roots[0] / ".ollama/models"};
  system.manifest("r/n/m/t", {{digest('c'), 1}});
  // The home store is a link to the system store. It is scanned once, under the home spelling,
  // with no system-wide text.
  sb.link(".ollama/models", system.models);
  auto out = scan_ollama(folders);
  ASSERT_EQ(out.models.size(), 1u);
  EXPECT_EQ(out.models[0].primary_path, sb.path(".ollama/models/manifests/r/n/m/t").string());
  EXPECT_EQ(out.models[0].description, std::nullopt);
}

TEST(OllamaScan, OllamaModelsVariableChoosesTheOnlyStore) {
  Sandbox sb;
  Store home{sb, sb.path(".ollama/models")};
  home.manifest("r/n/home/latest", {{digest('h'), 1}});
  Store custom{sb, sb.root() / "elsewhere"};
  custom.manifest("r/n/custom/latest", {{digest('c'), 1}});

  struct Case {
    std::optional<std::string> value;
    std::string id;
  };
  const Case cases[] = {
      {custom.models.string(), "ollama-custom-latest"},
      {"", "ollama-home-latest"},
      {(sb.root() / "missing").string(), "ollama-home-latest"},
      {std::nullopt, "ollama-home-latest"},
  };
  for (const auto& c : cases) {
    Folders folders = test::sandbox_folders(sb);
    if (c.value) folders.ollama_models = *c.value;
    EXPECT_EQ(ids(scan(folders)), std::vector<std::string>{c.id}) << c.value.value_or("(unset)");
  }
}

TEST(OllamaScan, RunningServerMakesTagsRiskyButNotOrphans) {
  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  s.manifest("r/n/m/t", {{digest('c'), 1}});
  s.blob('c');
  s.blob('o');
  {
    // While something listens on the probed port, the tag is risky but the orphan stays safe.
    LocalPort server(true);
    auto out = scan_ollama(folders_for(sb, server.port()));
    ASSERT_EQ(out.models.size(), 2u);
    EXPECT_EQ(out.models[0].delete_risk, DeleteRisk::Risky);
    EXPECT_EQ(out.models[1].delete_risk, DeleteRisk::Safe);
  }
  // After the listener's scope ends, the plain scan sees no server and both records are safe.
  auto out = scan(sb);
  ASSERT_EQ(out.models.size(), 2u);
  EXPECT_EQ(out.models[0].delete_risk, DeleteRisk::Safe);
  EXPECT_EQ(out.models[1].delete_risk, DeleteRisk::Safe);
}

TEST(OllamaProbe, ConnectsOnlyWhenSomethingListens) {
  LocalPort listening(true);
  LocalPort refusing(false);
  // Each probe waits at most 200 ms. A host that cannot be parsed gives false, even with a
  // listening port.
  EXPECT_TRUE(tcp_port_answers("127.0.0.1", listening.port(), std::chrono::milliseconds(200)));
  EXPECT_FALSE(tcp_port_answers("127.0.0.1", refusing.port(), std::chrono::milliseconds(200)));
  EXPECT_FALSE(
      tcp_port_answers("not an address", listening.port(), std::chrono::milliseconds(200)));
}

TEST(OllamaOrphanName, ShortensLongNamesWithoutSplittingCharacters) {
  struct Case {
    std::string name, shown;
  };
  // Names of up to 16 bytes are shown whole. From 17 bytes, the first and last 8 bytes are kept
  // around "…", and a character cut by either edge is left out entirely. Each "é" is 2 bytes, so
  // nine of them keep 4 on each side.
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg", "01234567\u20269abcdefg"},
      {"", ""},
      // Both cuts fall inside an "é", which is then left out whole.
      {"1234567\u00e9xxxxxxxxxxx\u00e91234567", "1234567\u20261234567"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u2026\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_blob_name(c.name), c.shown) << c.name;

  Sandbox sb;
  Store s{sb, sb.path(".ollama/models")};
  // An empty manifests folder exists, so every blob is an orphan, even ones without a sha256
  // prefix.
  sb.dir((s.models / "manifests").string());
  sb.file((s.models / "blobs/0123456789abcdef").string());
  sb.file((s.models / "blobs/0123456789abcdefg").string());
  auto out = scan(sb);
  std::vector<std::string> names;
  for (const auto& m : out.models) names.push_back(m.name);
  EXPECT_EQ(sorted(names),
            sorted({"Orphaned blob (0123456789abcdef)", "Orphaned blob (01234567\u20269abcdefg)"}));
}

// The result lists the config first, then the layers. Extra fields are ignored, and a size of
// 18446744073709551615 (UINT64_MAX) is accepted.
TEST(OllamaManifest, ReadsConfigAndLayersAndRejectsBadSizes) {
  auto ok = parse_ollama_manifest(
      R"({"config":{"digest":"sha256:c","size":1,"mediaType":"x"},"extra":true,)"
      R"("layers":[{"digest":"sha256:l","size":18446744073709551615}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].digest, "sha256:c");
  EXPECT_EQ((*ok)[1].size, 18446744073709551615ULL);

  // Rejected inputs: a missing config, missing or non-array layers, a missing or non-string
  // digest, and a size that is missing, negative, fractional, quoted or 2^64. Also rejected are a
  // non-object top level and truncated text.
  const char* bad[] = {
      R"({"layers":[]})",
      R"({"config":{"digest":"d","size":1}})",
      R"({"config":{"digest":"d","size":1},"layers":{}})",
      R"({"config":{"size":1},"layers":[]})",
      R"({"config":{"digest":"d"},"layers":[]})",
      R"({"config":{"digest":"d","size":-1},"layers":[]})",
      R"({"config":{"digest":"d","size":1.5},"layers":[]})",
      R"({"config":{"digest":"d","size":"1"},"layers":[]})",
      R"({"config":{"digest":"d","size":18446744073709551616},"layers":[]})",
      R"({"config":{"digest":"d","size":1},"layers":[{"digest":"e","size":-5}]})",
      R"({"config":{"digest":3,"size":1},"layers":[]})",
      R"([1])",
      R"({"config":)",
  };
  for (const char* text : bad) {
    auto r = parse_ollama_manifest(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      // Every rejection comes with a non-empty message.
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace corvane
