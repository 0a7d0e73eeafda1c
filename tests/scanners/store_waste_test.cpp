/*
 * Tests finding reclaimable files in Hugging Face hub caches and the Ollama store, and planning
 * their removal. find_store_waste runs over the sandbox's folders and returns items, each with an
 * id, owning model id, kind, paths and disk bytes. The first test checks each kind against the
 * layout WasteLayout builds. The second changes that layout one way at a time to show what is held
 * back. The last checks that plan_prune merges chosen items into one plan, lists snapshots before
 * blobs and frees a shared blob only when every revision using it is chosen.
 */
#include "scanners/store_waste.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "support/folders.hpp"
#include "support/sandbox.hpp"
#include "support/waste_layout.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;
using test::WasteLayout;

// Gives the bytes the file system has allocated for a path, the measure the tests compare with
// disk_bytes.
std::uint64_t blocks_of(const fs::path& path) {
  return test::allocated_bytes(path);
}

// Returns null when no item has the id, so each caller asserts before dereferencing.
const WasteItem* find(const StoreWaste& found, const std::string& id) {
  auto it = std::ranges::find(found.items, id, &WasteItem::id);
  return it == found.items.end() ? nullptr : &*it;
}

// Keeps the scan's item order; the tests compare whole lists, so each expected list fixes that
// order. Judging by the expected lists, hub repositories come by folder name (datasets, then
// models, then spaces), followed by the Ollama items.
std::vector<std::string> ids(const StoreWaste& found) {
  std::vector<std::string> out;
  for (const auto& item : found.items) out.push_back(item.id);
  return out;
}

std::vector<std::string> paths(const WasteItem& item) {
  std::vector<std::string> out;
  for (const auto& p : item.paths) out.push_back(p.path);
  return out;
}

TEST(StoreWaste, FindsEachKindWithItsRecordAndOwnBytes) {
  Sandbox sb;
  WasteLayout w(sb);
  const StoreWaste found = find_store_waste(test::sandbox_folders(sb));
  // Five items: one detached revision, two incomplete downloads (f and g), one orphan blob and one
  // partial pull.
  EXPECT_EQ(ids(found),
            (std::vector<std::string>{w.detached_id(), w.incomplete_id('f'), w.incomplete_id('g'),
                                      w.orphan_id(), w.partial_id()}));

  const fs::path blobs = w.repo / "blobs";
  const fs::path old_snapshot = w.repo / "snapshots" / w.old_rev;
  const fs::path ollama_blobs = w.ollama / "blobs";
  const std::string d = test::ollama_blob('d');
  struct Case {
    std::string id;
    std::string model_id;
    WasteKind kind;
    std::vector<fs::path> paths;
  };
  // The g download is left out here; it is checked only by its id above.
  const Case cases[] = {
      // Its own blob only: the tokenizer is pr/1's too, the config everyone's.
      {w.detached_id(),
       "hf-models--org--model",
       WasteKind::DetachedRevision,
       {old_snapshot, blobs / w.old_only}},
      {w.incomplete_id('f'),
       "hf-models--org--model",
       WasteKind::IncompleteDownload,
       {blobs / "ffff.incomplete"}},
      {w.orphan_id(),
       "ollama-orphan-" + test::ollama_blob('c'),
       WasteKind::OrphanBlob,
       {ollama_blobs / test::ollama_blob('c')}},
      {w.partial_id(),
       "ollama-orphan-" + d + "-partial",
       WasteKind::PartialPull,
       {ollama_blobs / (d + "-partial"), ollama_blobs / (d + "-partial-0"),
        ollama_blobs / (d + "-partial-1")}},
  };
  // For each case, the kind, the owning model, the exact paths in order and the bytes must all
  // match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const WasteItem* item = find(found, c.id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->model_id, c.model_id);
    EXPECT_EQ(item->kind, c.kind);
    std::vector<std::string> want;
    std::uint64_t bytes = 0;
    // Expected bytes are the sum over the listed paths only. For the detached revision this is its
    // snapshot folder plus the one blob no other revision uses, not the shared tokenizer or
    // config.
    for (const auto& p : c.paths) {
      want.push_back(p.native());
      bytes += blocks_of(p);
    }
    EXPECT_EQ(paths(*item), want);
    EXPECT_EQ(item->disk_bytes, bytes);
    // Guards against both sides being zero, which would let an empty measure pass.
    EXPECT_GT(item->disk_bytes, 0u);
  }

  // The JSON form uses camelCase keys, writes the kind as "detachedRevision" and lists the paths
  // as strings in the item's order.
  const auto json = to_json(*find(found, w.detached_id()));
  EXPECT_EQ(json.dump(), ojson({{"id", w.detached_id()},
                                {"modelId", "hf-models--org--model"},
                                {"kind", "detachedRevision"},
                                {"diskBytes", find(found, w.detached_id())->disk_bytes},
                                {"paths", {old_snapshot.string(), (blobs / w.old_only).string()}}})
                             .dump());
}

// Each case starts from the same five-item layout, makes one change and compares the full id list.
TEST(StoreWaste, WhatIsNeverWaste) {
  struct Case {
    const char* what;
    std::function<void(const Sandbox&, const WasteLayout&)> change;
    std::vector<std::string> (*want)(const WasteLayout&);
  };
  const Case cases[] = {
      {"a manifest that cannot be read keeps every Ollama blob",
       [](const Sandbox& sb, const WasteLayout&) {
         // One manifest that fails to parse removes both the orphan and the partial pull, so any
         // unreadable manifest stops every Ollama blob from being reported.
         sb.file(".ollama/models/manifests/registry.ollama.ai/library/beta/latest", "{not json");
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g')};
       }},
      {"a manifest that is not UTF-8 counts as unreadable",
       [](const Sandbox& sb, const WasteLayout&) {
         // The 0xff byte is invalid UTF-8, and the result matches the unparsable case.
         sb.file(".ollama/models/manifests/r/n/m/t", "{\"config\":\"\xff\"}");
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g')};
       }},
      {"a blob a second manifest uses is no orphan",
       [](const Sandbox& sb, const WasteLayout&) {
         // The config digest is 64 'c' characters, the blob the layout leaves orphaned. Once a
         // manifest uses it, only the orphan disappears and the partial pull stays.
         nlohmann::json doc = {
             {"config", {{"digest", "sha256:" + std::string(64, 'c')}, {"size", 1}}},
             {"layers", nlohmann::json::array()}};
         sb.file(".ollama/models/manifests/r/n/m/t", doc.dump());
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g'), w.partial_id()};
       }},
      {"a repository without any ref was fetched by commit: nothing is detached",
       [](const Sandbox&, const WasteLayout& w) { fs::remove_all(w.repo / "refs"); },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.incomplete_id('f'), w.incomplete_id('g'), w.orphan_id(),
                                         w.partial_id()};
       }},
      {"a ref naming the old revision makes it current",
       [](const Sandbox& sb, const WasteLayout& w) {
         // A second ref, v1, pointing at the old revision is enough to keep it.
         sb.file(".cache/huggingface/hub/models--org--model/refs/v1", w.old_rev);
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.incomplete_id('f'), w.incomplete_id('g'), w.orphan_id(),
                                         w.partial_id()};
       }},
      {"a snapshot that is a link leaves the repository alone",
       [](const Sandbox& sb, const WasteLayout& w) {
         // A snapshot entry that is a link makes the scan skip this repository entirely: the
         // detached revision and both incomplete downloads vanish, and only the Ollama items
         // remain.
         sb.link(".cache/huggingface/hub/models--org--model/snapshots/4444linked",
                 w.repo / "snapshots" / w.main_rev);
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.orphan_id(), w.partial_id()};
       }},
      {"a manifest that is a link (a moved tag) keeps its layers",
       [](const Sandbox& sb, const WasteLayout& w) {
         nlohmann::json doc = {
             {"config", {{"digest", "sha256:" + std::string(64, 'c')}, {"size", 1}}},
             {"layers", nlohmann::json::array()}};
         const fs::path moved = sb.file("drive/latest", doc.dump());
         // The manifest lives outside the store and is reached through a link. It is still read,
         // and it claims blob c, so the orphan goes.
         sb.link(".ollama/models/manifests/r/n/moved/latest", moved);
         (void)w;
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g'), w.partial_id()};
       }},
      {"a link to a manifest that cannot be read keeps every Ollama blob",
       [](const Sandbox& sb, const WasteLayout& w) {
         // A dangling link is handled like an unreadable manifest: no Ollama blob is reported.
         sb.link(".ollama/models/manifests/r/n/moved/latest", sb.root() / "unplugged/latest");
         (void)w;
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g')};
       }},
      {"a manifest larger than the scan reads keeps every Ollama blob",
       [](const Sandbox& sb, const WasteLayout&) {
         // The padding is 2 << 20 = 2,097,152 bytes, which pushes the file past what the scan
         // reads, so it counts as unreadable.
         nlohmann::json doc = {
             {"config", {{"digest", "sha256:" + std::string(64, 'e')}, {"size", 1}}},
             {"layers", nlohmann::json::array()},
             {"padding", std::string(std::size_t{2} << 20, 'p')}};
         sb.file(".ollama/models/manifests/r/n/huge/latest", doc.dump());
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g')};
       }},
      {"a blob written within the hour may be a layer of a pull going on",
       [](const Sandbox&, const WasteLayout& w) {
         // Ten minutes old falls within the hour, so blob c is not reported, while the partial
         // pull still is.
         test::set_mtime(w.ollama / "blobs" / test::ollama_blob('c'), ::time(nullptr) - 600);
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g'), w.partial_id()};
       }},
      {"a blob newer than the newest partial file is a layer of that pull",
       [](const Sandbox&, const WasteLayout& w) {
         // One second newer than the layout's partial files is enough to tie blob c to that pull.
         test::set_mtime(w.ollama / "blobs" / test::ollama_blob('c'), w.kPartialTime + 1);
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.detached_id(), w.incomplete_id('f'),
                                         w.incomplete_id('g'), w.partial_id()};
       }},
      {"a ref naming a missing revision does not make the only snapshot detached",
       [](const Sandbox& sb, const WasteLayout& w) {
         // main now names a revision with no snapshot. Removing pr/1 and the main and pr snapshots
         // leaves the old one as the only snapshot, which is then not reported as detached.
         sb.file(".cache/huggingface/hub/models--org--model/refs/main", "9999gone\n");
         fs::remove(w.repo / "refs/pr/1");
         fs::remove_all(w.repo / "snapshots" / w.main_rev);
         fs::remove_all(w.repo / "snapshots" / w.pr_rev);
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{w.incomplete_id('f'), w.incomplete_id('g'), w.orphan_id(),
                                         w.partial_id()};
       }},
      {"datasets and spaces are looked at too",
       [](const Sandbox& sb, const WasteLayout&) {
         sb.file(".cache/huggingface/hub/datasets--org--data/blobs/x.incomplete", "x");
         sb.file(".cache/huggingface/hub/spaces--org--app/blobs/y.incomplete", "y");
       },
       [](const WasteLayout& w) {
         return std::vector<std::string>{
             "waste:incompleteDownload:datasets--org--data/x.incomplete",
             w.detached_id(),
             w.incomplete_id('f'),
             w.incomplete_id('g'),
             "waste:incompleteDownload:spaces--org--app/y.incomplete",
             w.orphan_id(),
             w.partial_id()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sandbox per case keeps one change from leaking into the next.
    Sandbox sb;
    WasteLayout w(sb);
    c.change(sb, w);
    EXPECT_EQ(ids(find_store_waste(test::sandbox_folders(sb))), c.want(w));
  }
}

TEST(StoreWaste, PlansMoveSnapshotsFirstAndOnlyBlobsNoRemainingRevisionUses) {
  Sandbox sb;
  WasteLayout w(sb);
  // A second detached revision sharing its own blob with the first: each
  // alone keeps it, both together free it.
  const std::string h = ".cache/huggingface/hub/models--org--model/";
  // hhhh is 15,000 bytes and is linked from both detached revisions. Choosing either one alone
  // keeps it; choosing both frees it.
  sb.file(h + "blobs/hhhh", test::content_of_size(15'000, 'h'));
  sb.link(h + "snapshots/5555older/config.json", "../../blobs/hhhh");
  sb.link(h + "snapshots/3333old/extra.json", "../../blobs/hhhh");
  const StoreWaste found = find_store_waste(test::sandbox_folders(sb));
  const std::string older = "waste:detachedRevision:models--org--model@5555older";
  const fs::path blobs = w.repo / "blobs";

  struct Case {
    std::vector<std::string> ids;
    std::vector<fs::path> paths;
    std::vector<std::string> unknown;
  };
  // First case: the old revision alone frees its snapshot and old_only, but not hhhh. Second: both
  // revisions free two snapshots, then both blobs, and the unknown id is reported. Third: the
  // repeated g id appears once, and the snapshot comes before the blobs whatever order the ids are
  // given in.
  const Case cases[] = {
      {{w.detached_id()}, {w.repo / "snapshots" / w.old_rev, blobs / w.old_only}, {}},
      {{w.detached_id(), older, "waste:nothing"},
       {w.repo / "snapshots" / w.old_rev, w.repo / "snapshots/5555older", blobs / w.old_only,
        blobs / "hhhh"},
       {"waste:nothing"}},
      {{w.incomplete_id('g'), w.detached_id(), w.incomplete_id('g')},
       {w.repo / "snapshots" / w.old_rev, blobs / w.old_only, blobs / "gggg.incomplete"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    // Ids that match no item are written into unknown instead of failing the plan.
    auto plans = plan_prune(found, c.ids, &unknown);
    // Every case's items come from the one hub repository and are expected to form a single plan.
    ASSERT_EQ(plans.size(), 1u);
    std::vector<std::string> got;
    std::uint64_t bytes = 0;
    for (const auto& p : plans[0].paths) got.push_back(p.path);
    std::vector<std::string> want;
    for (const auto& p : c.paths) {
      want.push_back(p.native());
      bytes += blocks_of(p);
    }
    EXPECT_EQ(got, want);
    // The plan's bytes are the allocated bytes of exactly the paths it removes.
    EXPECT_EQ(plans[0].disk_bytes, bytes);
    EXPECT_EQ(unknown, c.unknown);
  }
}

}  // namespace
}  // namespace corvane
