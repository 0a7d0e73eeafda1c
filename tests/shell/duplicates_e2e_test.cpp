// End-to-end: one model file kept by Ollama (a blob named by its hash), LM
// Studio and the HuggingFace hub cache in the fake home; the real window finds
// the three copies after a scan, links them on request, and afterwards every
// tool's path holds the same bytes while the disk holds them once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/fake_desktop.hpp"
#include "support/isolation.hpp"
#include "support/page_suite.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeDesktop;
using test::WindowHarness;
using namespace std::chrono_literals;

// Hashing 150 MB on a loaded machine: wait generously.
constexpr auto kWait = 120s;
// Just above the size from which files count as duplicates.
constexpr std::size_t kModelBytes = 50'000'123;

// Allocated bytes below the paths, each inode once, as `du -sB1` counts them.
std::uint64_t du_bytes(const std::vector<fs::path>& roots) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  for (const auto& root : roots) {
    add(root);
    if (fs::is_directory(fs::symlink_status(root)))
      for (auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  }
  return total;
}

// The three tools' stores (the application's own data folder, where the hash
// cache grows, is left out).
std::vector<fs::path> stores(const corvane::test::Sandbox& s) {
  return {s.path(".ollama"), s.path(".lmstudio"), s.path(".cache/huggingface")};
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

class Duplicates : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    auto& s = *sandbox_;
    const std::string content = corvane::test::content_of_size(kModelBytes, 'd');
    studio_ = s.file(".lmstudio/models/pub/dup/dup-model.Q4_K_M.gguf", content);
    hex_ = test::sha256_of(studio_);
    // Ollama: a tag whose one layer is the model, kept as a blob named by its hash.
    json manifest = {{"schemaVersion", 2},
                     {"config",
                      {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                       {"digest", "sha256:" + std::string(64, '1')},
                       {"size", 2}}},
                     {"layers",
                      {{{"mediaType", "application/vnd.ollama.image.model"},
                        {"digest", "sha256:" + hex_},
                        {"size", kModelBytes}}}}};
    s.file(".ollama/models/manifests/registry.ollama.ai/library/dup/latest", manifest.dump());
    s.file(".ollama/models/blobs/sha256-" + std::string(64, '1'), "{}");
    blob_ = s.file(".ollama/models/blobs/sha256-" + hex_, content);
    // The hub cache: an LFS blob named by its hash, linked from a snapshot.
    const std::string commit(40, 'c');
    hub_ = s.file(".cache/huggingface/hub/models--owner--dup/blobs/" + hex_, content);
    s.file(".cache/huggingface/hub/models--owner--dup/refs/main", commit);
    s.link(
        ".cache/huggingface/hub/models--owner--dup/snapshots/" + commit + "/dup-model.Q4_K_M.gguf",
        fs::path("../../blobs") / hex_);
    s.dir("Desktop");

    open_window(kWait, {"__hashing", ".dup-banner--working .dup-banner__text"});
  }
  void SetUp() override {
    PageSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(hex_.size(), 64u) << "sha256sum is needed to name the blobs";
  }

  // The text of the first toast of this kind that starts with `head`.
  static std::string toast_starting(const std::string& kind, const std::string& head) {
    const std::string note = "toast toast--" + kind + "|" + head;
    const std::string found = "window.__toasts.find(t => t.startsWith(" + json(note).dump() + "))";
    if (!wait(found)) {
      ADD_FAILURE() << "no toast \"" << note << "…\"; toasts: " << js("return window.__toasts;");
      return {};
    }
    auto v = js("return " + found + ";");
    js("window.__toasts = []; return null;");
    return v.is_string() ? v.get<std::string>().substr(note.size() - head.size()) : "";
  }

  static inline std::string hex_;
  static inline fs::path studio_, blob_, hub_;
};

TEST_F(Duplicates, FindsOneModelInThreeStoresAndLinksItsCopies) {
  const std::uint64_t du_before = du_bytes(stores(*sandbox_));
  const std::uint64_t file_blocks = static_cast<std::uint64_t>(status_of(studio_).st_blocks) * 512;
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(wait("document.querySelector('.dup-banner__open')"))
      << text_of(".dup-banner") << " / toasts: " << js("return window.__toasts;");
  EXPECT_EQ(text_of(".dup-banner__text strong"), "150.0 MB of identical model files in 3 places");
  const std::string total_before = text_of(".topbar__total strong");
  EXPECT_EQ(total_before, "150.0 MB");
  // Each store's row holds a copy, so each has the duplicate mark.
  EXPECT_EQ(js("return document.querySelectorAll('.model-table tbody tr.row .badge--dup').length;"),
            3)
      << js("return [...document.querySelectorAll('.model-table tbody tr.row')].map(r => "
            "r.textContent);");

  ASSERT_TRUE(harness_->click_element(".dup-banner__open"));
  ASSERT_TRUE(wait("document.querySelector('.dup-group .action-btn--prune')"));
  EXPECT_EQ(text_of(".dup-group .cell-name__text"), "dup-model.Q4_K_M.gguf");
  EXPECT_EQ(text_of(".dup-group__meta"), "3 copies of 50.0 MB");
  json lines =
      js("return [...document.querySelectorAll('.dup-group .cell-name__path')].map(e => "
         "e.textContent.split(' · ')[0]).sort();");
  EXPECT_EQ(lines, json({"HuggingFace", "LM Studio", "Ollama"}));
  screenshot("duplicates-panel.png");

  WindowHarness::pump_for(450ms);
  ASSERT_TRUE(harness_->click_element(".dup-group .action-btn--prune"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__title')"));
  EXPECT_EQ(text_of(".dialog__title"), "Link the 3 copies of dup-model.Q4_K_M.gguf?");
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  const std::string done = toast_starting("success", "Linked 2 copies · freed ");
  EXPECT_FALSE(done.empty());

  // The page scans again: the group is one file now, with nothing left to win.
  EXPECT_TRUE(
      wait("!document.querySelector('.dup-banner') && "
           "!document.querySelector('.topbar__scan-btn').disabled"))
      << text_of(".dup-banner");
  EXPECT_TRUE(wait("document.querySelector('.topbar__total strong').textContent !== " +
                   json(total_before).dump()))
      << total_before;
  // The three records share one file now, counted once.
  EXPECT_EQ(text_of(".topbar__total strong"), "50.0 MB");
  // Linked copies are no duplicates any more, and the other names of the one
  // file are in the scanned stores, not outside them.
  EXPECT_EQ(js("return document.querySelectorAll('.model-table .badge--dup').length;"), 0);
  EXPECT_EQ(js("return document.querySelector('.model-table').textContent"
               ".includes('outside the scanned folders');"),
            false)
      << text_of(".model-table tbody");
  screenshot("duplicates-linked.png");

  for (const auto& path : {studio_, blob_, hub_}) EXPECT_EQ(test::sha256_of(path), hex_) << path;
  const struct stat a = status_of(studio_), b = status_of(blob_), c = status_of(hub_);
  if (a.st_ino == b.st_ino && b.st_ino == c.st_ino) {
    // The three files take one file's blocks; the stores as a whole shrink by
    // the other two, less a block a folder may have grown by while it held
    // the temporary names.
    EXPECT_EQ(du_bytes({studio_, blob_, hub_}), file_blocks);
    const std::uint64_t du_after = du_bytes(stores(*sandbox_));
    EXPECT_LE(du_after, du_before - 2 * file_blocks + 8192) << du_before << " → " << du_after;
  } else {
    // Reflinked copies share their blocks, which du counts once per file.
    std::printf("[ NOTE     ] the copies were reflinked; du cannot see what was freed\n");
  }
}

}  // namespace
}  // namespace corvane::shell
