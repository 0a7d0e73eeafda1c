// End-to-end: the real window under a quick hand, over a fake home with every
// kind of row (store waste, duplicates, a Risky cache, a sparse file, a model
// in the trash, a moved model). Quick clicks land on the rows aimed at, no
// control is clipped at the usual widths, the filter searches what is shown,
// a move asks and shows its bytes, figures say what they count, a custom
// folder leaves with an Undo, and the last scan is back on reopening.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// Hashing the duplicates on a loaded machine: wait generously.
constexpr auto kWait = 60s;
// Just above the size from which files count as duplicates.
constexpr std::size_t kDupBytes = 50'000'123;
// Big enough that its copy to another file system is seen under way.
constexpr std::uint64_t kMoveBytes = 256ull << 20;
// A sparse download: its apparent size is no figure of what it takes on disk.
constexpr std::uint64_t kSparseBytes = 6'940'000'000;

std::string hex_digest(char c) {
  return std::string(64, c);
}

// Writes a file of distinct bytes in pieces, without holding it whole.
fs::path big_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::string piece = corvane::test::content_of_size(1 << 20, 'm');
  for (std::uint64_t written = 0; written < size; written += piece.size()) {
    out << static_cast<char>(written >> 20);
    out.write(piece.data() + 1, static_cast<std::streamsize>(piece.size() - 1));
  }
  return path;
}

// A folder on another file system with room for the moved file, when there is one.
fs::path other_drive() {
  struct statvfs vs {};
  struct stat shm {
  }, tmp{};
  if (::statvfs("/dev/shm", &vs) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      ::stat(fs::temp_directory_path().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev &&
      static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize > 4 * kMoveBytes) {
    char name[] = "/dev/shm/corvane-drive-XXXXXX";
    if (::mkdtemp(name)) return name;
  }
  return {};
}

class RealHand : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    auto& s = *sandbox_;
    auto real = [&](std::string_view relative, std::size_t size) {
      return s.file(relative, corvane::test::content_of_size(size, static_cast<char>(size % 251)));
    };
    // Four Ollama tags, each with its own layer; "llama" is in one name only,
    // while every tag's path holds ".ollama".
    int digit = 1;
    for (auto [tag, size] : {std::pair{"llama3:8b", 8'000'000}, std::pair{"mistral:7b", 7'000'000},
                             std::pair{"qwen2:7b", 6'500'000}, std::pair{"phi3:mini", 3'800'000}}) {
      const std::string name(tag);
      const std::string model = name.substr(0, name.find(':'));
      const std::string version = name.substr(name.find(':') + 1);
      const std::string layer = hex_digest(static_cast<char>('a' + digit));
      const std::string config = hex_digest(static_cast<char>('0' + digit));
      json manifest = {
          {"schemaVersion", 2},
          {"config", {{"mediaType", "application/x"}, {"digest", "sha256:" + config}, {"size", 2}}},
          {"layers",
           {{{"mediaType", "application/vnd.ollama.image.model"},
             {"digest", "sha256:" + layer},
             {"size", size}}}}};
      manifests_[name] =
          s.file(".ollama/models/manifests/registry.ollama.ai/library/" + model + "/" + version,
                 manifest.dump());
      s.file(".ollama/models/blobs/sha256-" + config, "{}");
      real(".ollama/models/blobs/sha256-" + layer, static_cast<std::size_t>(size));
      ++digit;
    }
    // A blob no tag uses, written a moment ago: maybe a pull under way, so Risky.
    real(".ollama/models/blobs/sha256-" + hex_digest('7'), 2'000'000);
    // A hub repository with a download that never finished: waste to prune.
    const std::string commit(40, 'c');
    const std::string alpha = ".cache/huggingface/hub/models--owner--alpha/";
    real(alpha + "blobs/" + hex_digest('e'), 9'000'000);
    real(alpha + "blobs/" + hex_digest('f') + ".incomplete", 1'000'000);
    s.file(alpha + "refs/main", commit);
    s.link(alpha + "snapshots/" + commit + "/alpha.safetensors",
           fs::path("../../blobs") / hex_digest('e'));
    // One model kept by the hub and by LM Studio: duplicates.
    const std::string dup = corvane::test::content_of_size(kDupBytes, 'd');
    const fs::path studio = s.file(".lmstudio/models/pub/beta/beta.Q4_K_M.gguf", dup);
    const std::string hex = test::sha256_of(studio);
    const std::string beta = ".cache/huggingface/hub/models--owner--beta/";
    s.file(beta + "blobs/" + hex, dup);
    s.file(beta + "refs/main", commit);
    s.link(beta + "snapshots/" + commit + "/beta.Q4_K_M.gguf", fs::path("../../blobs") / hex);
    real("ComfyUI/models/checkpoints/comfy-checkpoint.safetensors", 5'000'000);
    real(".cache/whisper/ggml-base.bin", 1'500'000);
    real(".cursor/chat/history", 150'000);
    s.custom_folder("custom-models");
    custom_ = real("custom-models/custom-model.safetensors", 4'500'000);
    sparse_ = s.sparse("Downloads/big-sparse.Q4_K_M.gguf", kSparseBytes);
    move_me_ = big_file(s.path("Downloads/move-me.Q8_0.gguf"), kMoveBytes);
    s.dir("Desktop");
    s.set_env("LANG", "en_US.UTF-8");

    drive_ = other_drive();
    if (drive_.empty()) {
      drive_ = s.root() / "drive";
      fs::create_directories(drive_);
    }
    desktop_ = new FakeDesktop();
    desktop_->set_picked_folder(drive_);
    open_window(kWait, {"__moving", ".footer__progress-text"});
  }
  static void TearDownTestSuite() {
    PageSuite::TearDownTestSuite();
    if (drive_.string().starts_with("/dev/shm/")) {
      std::error_code ignored;
      fs::remove_all(drive_, ignored);
    }
  }

  // Where the middle of the row's control is, in the page's pixels.
  static json centre_of(const std::string& selector) {
    return js("const e = document.querySelector(" + json(selector).dump() +
              "); if (!e) return null; const r = e.getBoundingClientRect();"
              " return [r.left + r.width / 2, r.top + r.height / 2];");
  }
  static std::string trash_button(const std::string& name) {
    return "tr[data-id=\"" + row_id(name) + "\"] .action-btn--trash";
  }
  // Lets the places held for rows that left close up: the pointer rests.
  static void settle() { WindowHarness::pump_for(2700ms); }

  // Controls of the rows in sight that are cut off, covered or squeezed,
  // and names squeezed by what shares their line.
  static json clipped_in_rows(const std::string& rows) {
    return js(
        "const out = [];"
        " const wrap = document.querySelector('.table-wrap').getBoundingClientRect();"
        " const head = document.querySelector('.model-table thead, .moved-list');"
        " const top = head && head.tagName === 'THEAD' ? head.getBoundingClientRect().bottom :"
        " wrap.top;"
        " for (const r of document.querySelectorAll(" +
        json(rows).dump() +
        ")) {"
        "   const rr = r.getBoundingClientRect();"
        "   if (rr.top < top - 1 || rr.bottom > wrap.bottom + 1) continue;"
        "   for (const b of r.querySelectorAll('button')) {"
        "     const br = b.getBoundingClientRect();"
        "     const hit = document.elementFromPoint((br.left + br.right) / 2,"
        "       (br.top + br.bottom) / 2);"
        "     if (br.width < 4 || br.left < 0 || br.right > innerWidth ||"
        "         !(hit === b || b.contains(hit)) || b.scrollWidth > b.clientWidth + 1)"
        "       out.push([r.dataset.id || r.dataset.entry, b.textContent, Math.round(br.left),"
        "         Math.round(br.right)]);"
        "   }"
        "   const n = r.querySelector('.cell-name__text');"
        "   if (n && n.clientWidth < Math.min(n.scrollWidth, 120))"
        "     out.push(['squeezed', n.textContent, n.clientWidth]);"
        " }"
        " return out;");
  }
  static int rows_in_sight() {
    return js("const wrap = document.querySelector('.table-wrap').getBoundingClientRect();"
              " const top = document.querySelector('.model-table thead')"
              ".getBoundingClientRect().bottom;"
              " return [...document.querySelectorAll('.model-table tbody tr.row')].filter(r => {"
              "   const b = r.getBoundingClientRect(); return b.top >= top - 1 &&"
              "   b.bottom <= wrap.bottom + 1; }).length;")
        .get<int>();
  }
  static void resize(int width, int height) {
    gtk_window_resize(harness_->window(), width, height);
    ASSERT_TRUE(wait("window.innerWidth === " + std::to_string(width)))
        << js("return [window.innerWidth, window.innerHeight];");
    WindowHarness::pump_for(400ms);
  }

  static inline fs::path drive_, custom_, sparse_, move_me_;
  static inline std::map<std::string, fs::path> manifests_;
};

// The steps build on each other, in this order, on one window.

TEST_F(RealHand, ScanListsEveryRowKind) {
  ASSERT_TRUE(harness_->click_loose_switch());
  ASSERT_TRUE(wait("document.querySelector('.topbar__toggle .toggle.toggle--on')"));
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row').length === 14 && "
           "!document.querySelector('.topbar__scan-btn').disabled && "
           "document.querySelector('.badge--dup') && document.querySelector('.badge--waste')"))
      << row_names().dump() << " error: " << text_of(".topbar__error");
  EXPECT_EQ(js("return document.querySelectorAll('tr.row .badge--risky').length > 0;"), true);
  screenshot("hand-scanned.png");
}

TEST_F(RealHand, TheFilterSearchesWhatIsShown) {
  gtk_window_resize(harness_->window(), 1100, 500);
  ASSERT_TRUE(wait("window.innerHeight < 520"));
  js("document.querySelector('.table-wrap').scrollTop = 200; return null;");
  // "llama" is in every Ollama path, but in one name only.
  type_filter("llama");
  EXPECT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 1"))
      << row_names().dump();
  EXPECT_EQ(row_names(), json({"llama3:8b"}));
  EXPECT_EQ(js("return document.querySelector('.table-wrap').scrollTop;"), 0);
  screenshot("filter-llama.png");
  // The home folder's own name is in every path and in no row as shown.
  type_filter(sandbox_->home().filename().string());
  EXPECT_TRUE(wait("!document.querySelector('.model-table')")) << row_names().dump();
  // Whole paths are searched when asked.
  type_filter("path:.ollama/models");
  EXPECT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 5"))
      << row_names().dump();
  type_filter("");
  resize(1100, 700);
  EXPECT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 14"));
}

TEST_F(RealHand, TwoQuickClicksOnTwoRowsTrashThoseTwo) {
  settle();
  json names = row_names();
  auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  ASSERT_EQ(at("mistral:7b"), at("llama3:8b") + 1) << names.dump();
  ASSERT_EQ(at("qwen2:7b"), at("mistral:7b") + 1) << names.dump();
  json first = centre_of(trash_button("llama3:8b"));
  json second = centre_of(trash_button("mistral:7b"));
  ASSERT_TRUE(first.is_array() && second.is_array());
  // Trash on one row, then on the next one down a moment later: the row
  // below must not have slid under the pointer.
  harness_->click_at(first[0].get<double>(), first[1].get<double>());
  WindowHarness::pump_for(200ms);
  harness_->click_at(second[0].get<double>(), second[1].get<double>());
  // Both places are held, each saying what became of its row.
  EXPECT_TRUE(wait("document.querySelectorAll('tr.row--gone').length === 2"))
      << js("return [...document.querySelectorAll('tr.row--gone')].map(r => r.textContent);");
  screenshot("hand-two-rows.png");
  WindowHarness::pump_for(500ms);
  EXPECT_FALSE(fs::exists(manifests_["llama3:8b"]));
  EXPECT_FALSE(fs::exists(manifests_["mistral:7b"]));
  EXPECT_TRUE(fs::exists(manifests_["qwen2:7b"])) << "the row that slid under the pointer";
  // One Undo takes back both.
  ASSERT_TRUE(wait("document.querySelector('.toast__action')"));
  ASSERT_TRUE(harness_->click_element(".toast__action"));
  EXPECT_TRUE(wait("document.querySelectorAll('tr.row--in-trash').length === 0"));
  EXPECT_TRUE(fs::exists(manifests_["llama3:8b"]));
  EXPECT_TRUE(fs::exists(manifests_["mistral:7b"]));
  EXPECT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)')"
           ".length === 14"))
      << row_names().dump();
}

TEST_F(RealHand, FourClicksOnOneSpotTrashOneRow) {
  settle();
  json spot = centre_of(trash_button("qwen2:7b"));
  ASSERT_TRUE(spot.is_array());
  const json before = row_names();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) WindowHarness::pump_for(250ms);
    harness_->click_at(spot[0].get<double>(), spot[1].get<double>());
  }
  ASSERT_TRUE(wait("document.querySelector('tr.row--gone')"))
      << before.dump() << " / " << js("return window.__toasts;");
  EXPECT_EQ(text_of("tr.row--gone .row-gone__text"), "qwen2:7b moved to Trash");
  screenshot("hand-four-clicks.png");
  WindowHarness::pump_for(1000ms);
  EXPECT_FALSE(fs::exists(manifests_["qwen2:7b"]));
  for (const char* kept : {"llama3:8b", "mistral:7b", "phi3:mini"})
    EXPECT_TRUE(fs::exists(manifests_[kept])) << kept;
  EXPECT_TRUE(
      fs::exists(sandbox_->path("ComfyUI/models/checkpoints/comfy-checkpoint.safetensors")));
  EXPECT_TRUE(fs::exists(custom_));
  EXPECT_EQ(js("return document.querySelectorAll('tr.row--in-trash').length;"), 1)
      << before.dump() << " / " << js("return window.__toasts;");
}

TEST_F(RealHand, AMoveAsksThenShowsItsBytes) {
  settle();
  ASSERT_TRUE(
      click_row_control("tr[data-id=\"" + row_id("move-me.Q8_0.gguf") + "\"] .action-btn--move"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__confirm')"));
  EXPECT_EQ(text_of(".dialog__title"),
            "Move move-me.Q8_0.gguf (268.4 MB) to " + drive_.string() + "?");
  EXPECT_EQ(text_of(".dialog__message"),
            "A link is left at each old place so every tool still finds its files.");
  screenshot("move-question.png");
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  ASSERT_TRUE(toast("success", "Moved to " + drive_.string() + " · symlink left in place"));
  EXPECT_TRUE(fs::is_symlink(move_me_));
  EXPECT_EQ(fs::file_size(drive_ / move_me_.filename()), kMoveBytes);
  // The footer followed the bytes while they went.
  json trail = js("return window.__moving;");
  ASSERT_TRUE(trail.is_array());
  bool bytes = false;
  for (const auto& line : trail)
    bytes = bytes || line.get<std::string>().find(" of 268.4 MB") != std::string::npos;
  EXPECT_TRUE(bytes) << trail.dump();
  if (drive_.string().starts_with("/dev/shm/"))
    std::printf("[ NOTE     ] the move went to another file system: %s\n", trail.dump().c_str());
}

TEST_F(RealHand, EveryRowKindFitsAtThreeWidths) {
  settle();
  // A row of each kind, found by what marks it.
  const std::vector<std::string> kinds = {"tr.row:has(.badge--waste)", "tr.row:has(.badge--dup)",
                                          "tr.row:has(.badge--risky)", "tr.row--in-trash"};
  for (auto [width, height] : {std::pair{1100, 700}, std::pair{1024, 640}, std::pair{900, 600}}) {
    SCOPED_TRACE(width);
    resize(width, height);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind);
      js("const r = document.querySelector(" + json(kind).dump() +
         "); if (r) r.scrollIntoView({block: 'center'}); return null;");
      WindowHarness::pump_for(200ms);
      ASSERT_EQ(js("return !!document.querySelector(" + json(kind).dump() + ");"), true);
      EXPECT_EQ(clipped_in_rows(kind), json::array());
    }
    js("document.querySelector('.table-wrap').scrollTop = 0; return null;");
    WindowHarness::pump_for(200ms);
    EXPECT_EQ(clipped_in_rows(".model-table tbody tr.row"), json::array());
    if (width == 900) {
      EXPECT_GE(rows_in_sight(), 9);
    }
    screenshot("rows-" + std::to_string(width) + ".png");
    // The moved model's row.
    ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"moved\"]"));
    ASSERT_TRUE(wait("document.querySelector('.moved-item')"));
    EXPECT_EQ(clipped_in_rows(".moved-item"), json::array());
    screenshot("moved-" + std::to_string(width) + ".png");
    ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"all\"]"));
    ASSERT_TRUE(wait("document.querySelector('.model-table')"));
  }
  resize(1100, 700);
}

TEST_F(RealHand, FiguresSayWhatTheyCount) {
  settle();
  const std::string sparse = row_id("big-sparse.Q4_K_M.gguf");
  const json risky =
      js("const r = document.querySelector('tr.row:has(.badge--risky)');"
         " return r ? r.dataset.id : null;");
  ASSERT_TRUE(risky.is_string());
  const std::string cache = risky.get<std::string>();
  ASSERT_FALSE(sparse.empty());
  ASSERT_FALSE(cache.empty());
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + sparse + "\"] .checkbox"));
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + cache + "\"] .checkbox"));
  ASSERT_TRUE(wait("document.querySelector('.footer__info')"));
  const std::string footer = text_of(".footer__info");
  // The sparse file takes nothing on disk: the selection frees the blob's blocks.
  EXPECT_TRUE(footer.starts_with("2 models selected · ")) << footer;
  EXPECT_TRUE(footer.ends_with(" on disk")) << footer;
  EXPECT_EQ(footer.find("6.94 GB"), std::string::npos) << footer;
  const std::string figure = text_of(".footer__info strong:last-child");
  ASSERT_TRUE(harness_->click_element(".footer__trash-btn"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__confirm')"));
  // The question gives the footer's figure, and lists its points in the text's colour.
  EXPECT_TRUE(text_of(".dialog__message").starts_with(figure + " goes to the trash"))
      << text_of(".dialog__message") << " / " << figure;
  EXPECT_EQ(
      js("const probe = document.createElement('span'); probe.style.color = 'var(--text)';"
         " document.body.append(probe); const text = getComputedStyle(probe).color;"
         " probe.remove();"
         " return getComputedStyle(document.querySelector('.dialog__detail')).color === text;"),
      true);
  screenshot("figures-question.png");
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  ASSERT_TRUE(wait("window.__toasts.some(t => t.includes('Moved 2 models'))"))
      << js("return window.__toasts;");
  const json found = js("return window.__toasts.find(t => t.includes('Moved 2 models'));");
  const std::string moved = found.is_string() ? found.get<std::string>() : "";
  EXPECT_NE(moved.find(figure), std::string::npos) << moved;
  js("window.__toasts = []; return null;");
  EXPECT_FALSE(fs::exists(sparse_));
  // In the trash, the sparse file's figure is a byte count, not a figure on disk.
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"trash\"]"));
  ASSERT_TRUE(wait("document.querySelector('.trash-panel__empty')"));
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".trash-panel__empty"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__message')"));
  const std::string emptying = text_of(".dialog__message");
  EXPECT_NE(emptying.find("6.9"), std::string::npos) << emptying;
  EXPECT_EQ(emptying.find("on disk"), std::string::npos) << emptying;
  EXPECT_EQ(text_of(".dialog__title").find("on disk"), std::string::npos);
  screenshot("trash-figures.png");
  ASSERT_TRUE(harness_->click_element(".dialog__cancel"));
  EXPECT_TRUE(wait("!document.querySelector('.dialog')"));
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"all\"]"));
  ASSERT_TRUE(wait("document.querySelector('.model-table')"));
}

TEST_F(RealHand, RemovingACustomFolderAsksAndCanBeUndone) {
  settle();
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"custom\"]"));
  ASSERT_TRUE(wait("document.querySelector('.custom-paths__remove')"));
  EXPECT_EQ(row_names(), json({"custom-model.safetensors"}));
  ASSERT_TRUE(harness_->click_element(".custom-paths__remove"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__confirm')"));
  EXPECT_TRUE(text_of(".dialog__title").starts_with("Stop scanning ")) << text_of(".dialog__title");
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  // Its rows leave at once, and nothing on disk is touched.
  EXPECT_TRUE(
      wait("!document.querySelector('.custom-paths__remove') && "
           "!document.querySelector('.model-table tbody tr.row:not(.row--gone)')"))
      << row_names().dump();
  EXPECT_TRUE(fs::exists(custom_));
  ASSERT_TRUE(wait("document.querySelector('.toast__action')"));
  screenshot("custom-folder-removed.png");
  ASSERT_TRUE(harness_->click_element(".toast__action"));
  EXPECT_TRUE(wait("document.querySelector('.custom-paths__remove')"));
  EXPECT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)')"
           ".length === 1"))
      << row_names().dump();
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"all\"]"));
  EXPECT_TRUE(
      wait("document.querySelector('.tab--active[data-tab=\"all\"]') && "
           "document.querySelectorAll('.model-table tbody tr.row').length > 1"));
}

TEST_F(RealHand, TheLastScanIsBackOnReopening) {
  const json before = row_names();
  delete harness_;
  harness_ = nullptr;
  open_window(kWait);
  ASSERT_TRUE(page_loaded_);
  // The rows are there before any scan, marked with the scan's age.
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length > 0"));
  EXPECT_TRUE(wait("document.querySelector('.topbar').textContent.includes('Scanned just now')"))
      << text_of(".topbar");
  EXPECT_TRUE(wait("!document.querySelector('.topbar__scan-btn').disabled"));
  EXPECT_EQ(row_names().size(), before.size()) << row_names().dump() << " / " << before.dump();
  // What went to the trash and to the other drive has been freed.
  EXPECT_TRUE(wait("document.querySelector('.topbar__freed')")) << text_of(".topbar");
  // The sparse file in the trash took nothing on disk: megabytes, not gigabytes.
  EXPECT_TRUE(text_of(".topbar__freed").starts_with("Corvane has freed "))
      << text_of(".topbar__freed");
  EXPECT_TRUE(text_of(".topbar__freed").ends_with(" MB")) << text_of(".topbar__freed");
  screenshot("reopened.png");
}

// A home with no models at all: the scan says so and where it looked.
class NothingFound : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    sandbox_->dir("Desktop");
    sandbox_->set_env("LANG", "en_US.UTF-8");
    open_window(30s);
  }
};

TEST_F(NothingFound, TheScanSaysWhereItLooked) {
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(wait("document.querySelector('.table-empty__places li')")) << text_of("body");
  EXPECT_EQ(text_of(".table-empty__text"), "No AI models found");
  EXPECT_EQ(text_of(".topbar__hint"), "<none: .topbar__hint>");
  EXPECT_NE(text_of(".topbar").find("Scanned just now"), std::string::npos) << text_of(".topbar");
  // Only folders that are there are named; the home folder, where some tools
  // are looked for, always is.
  const json places =
      js("return [...document.querySelectorAll('.table-empty__places li')]"
         ".map(e => e.title);");
  EXPECT_NE(std::find(places.begin(), places.end(), sandbox_->home().string()), places.end())
      << places.dump();
  screenshot("nothing-found.png");
}

}  // namespace
}  // namespace corvane::shell
