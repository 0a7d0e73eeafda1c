// End-to-end: the real window and its page over a fake home with one find per
// source, driven the way a user drives it (trusted clicks, typing), checking
// what the page shows and what happened on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/custom_paths.hpp"
#include "support/fake_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeDesktop;
using test::WindowHarness;
using namespace std::chrono_literals;

// Rendering on a loaded machine is slow: wait generously.
constexpr auto kWait = 30s;
// Nov 14 2023, in every time zone: an age the page shows as a month and year.
constexpr std::int64_t kOldTime = 1'700'000'000;

// One find of the fake home, as its row and the report must show it.
struct Find {
  std::string source;  // tab key
  std::string name;
  std::string label;  // row source label
  std::uint64_t size;
  fs::path path;  // primary path
  std::uint64_t reclaimable = size;
};

void set_times_below(const fs::path& root) {
  std::vector<fs::path> all;
  for (auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  all.push_back(root);
  for (const auto& p : all) {
    timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Sizes as the page writes them, for the sizes used here (1 KB to 1 GB).
std::string format_bytes(std::uint64_t n) {
  char buffer[32];
  if (n < 1'000'000)
    std::snprintf(buffer, sizeof buffer, "%.1f KB", n / 1000.0);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f MB", n / 1'000'000.0);
  return buffer;
}

std::string hex_digest(char c) {
  return std::string(64, c);
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    auto& s = *sandbox_;
    // Ollama: one tag whose config and one layer are in the store.
    json manifest = {
        {"schemaVersion", 2},
        {"config",
         {{"mediaType", "application/x"}, {"digest", "sha256:" + hex_digest('1')}, {"size", 500}}},
        {"layers",
         {{{"mediaType", "application/x"},
           {"digest", "sha256:" + hex_digest('a')},
           {"size", 2'000'000}}}}};
    auto ollama =
        s.file(".ollama/models/manifests/registry.ollama.ai/library/tiny/latest", manifest.dump());
    s.sparse(".ollama/models/blobs/sha256-" + hex_digest('1'), 500);
    s.sparse(".ollama/models/blobs/sha256-" + hex_digest('a'), 2'000'000);
    s.sparse(".cache/huggingface/hub/models--owner--repo/blobs/" + hex_digest('b'), 3'000'000);
    auto lm = s.sparse(".lmstudio/models/pub/model/studio-model.Q4_K_M.gguf", 4'000'000);
    auto comfy = s.sparse("ComfyUI/models/checkpoints/comfy-checkpoint.safetensors", 5'000'000);
    auto whisper = s.sparse(".cache/whisper/ggml-base.bin", 1'500'000);
    s.sparse(".cursor/chat/history", 150'000);
    auto custom = s.sparse("custom-models/custom-model.safetensors", 6'000'000);
    auto loose = s.sparse("Downloads/loose-model.Q8_0.gguf", 12'000'000);
    s.dir("Desktop");
    set_times_below(s.home());
    EXPECT_TRUE(save_custom_paths({s.path("custom-models").string()}));

    // Name order follows the user's locale, which the page's processes
    // inherit; under the C locale names sort by code point.
    s.set_env("LANG", "en_US.UTF-8");
    drive_ = s.root() / "drive";
    fs::create_directories(drive_);
    desktop_ = new FakeDesktop();
    desktop_->set_picked_folder(drive_);

    finds_ = {
        // The manifest goes with the tag's own layers.
        {"ollama", "tiny:latest", "Ollama", 2'000'500, ollama, 2'000'500 + fs::file_size(ollama)},
        {"huggingface", "owner/repo", "HuggingFace", 3'000'000,
         s.path(".cache/huggingface/hub/models--owner--repo")},
        {"lmstudio", "pub/model/studio-model.Q4_K_M.gguf", "LM Studio", 4'000'000, lm},
        {"comfyui", "comfy-checkpoint.safetensors", "ComfyUI", 5'000'000, comfy},
        {"whisper", "Whisper Base", "Whisper", 1'500'000, whisper},
        {"coding", "Cursor — Chat History", "AI Cache", 150'000, s.path(".cursor/chat")},
        {"custom", "custom-model.safetensors", "Custom", 6'000'000, custom},
        {"loose", "loose-model.Q8_0.gguf", "Loose File", 12'000'000, loose},
    };

    harness_ = new WindowHarness(*desktop_);
    page_loaded_ = harness_->wait_for_page(60s);
    // A toast lasts a few seconds; note every one shown so none is missed.
    if (page_loaded_)
      page_loaded_ =
          harness_
              ->run_js(
                  "window.__toasts = [];"
                  " new MutationObserver(() => document.querySelectorAll('.toast').forEach(t => {"
                  "   const m = t.querySelector('.toast__message');"
                  "   const note = t.className + '|' + (m ? m.textContent : '');"
                  "   if (!window.__toasts.includes(note)) window.__toasts.push(note); }))"
                  " .observe(document.body, {childList: true, subtree: true, characterData: true});"
                  " return null;",
                  kWait)
              .has_value();
  }
  static void TearDownTestSuite() {
    delete harness_;
    delete desktop_;
    delete sandbox_;
    harness_ = nullptr;
    desktop_ = nullptr;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    ASSERT_TRUE(page_loaded_) << "the embedded page did not load";
  }

  static json js(std::string_view body) {
    auto result = harness_->run_js(body, kWait);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }
  static bool wait(std::string_view expression) {
    return harness_->wait_until_js(expression, kWait);
  }
  static std::string text_of(const std::string& selector) {
    auto v = js("const e = document.querySelector(" + json(selector).dump() +
                "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "<none: " + selector + ">";
  }
  static json row_names() {
    return js(
        "return [...document.querySelectorAll('.model-table tbody tr.row')]"
        ".map(r => r.querySelector('.cell-name__text').textContent);");
  }
  static std::string row_id(const std::string& name) {
    auto v =
        js("const r = [...document.querySelectorAll('.model-table tbody tr.row')].find(r => "
           "r.querySelector('.cell-name__text').textContent === " +
           json(name).dump() + "); return r ? r.dataset.id : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  static void type_filter(const std::string& text) {
    js("const i = document.querySelector('.searchbar__input'); i.value = " + json(text).dump() +
       "; i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  }
  static void screenshot(const std::string& name) {
    // The snapshot shows the last painted frame: let the latest changes paint.
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       " return null;");
    WindowHarness::pump_for(300ms);
    fs::create_directories(CORVANE_SCREENSHOT_DIR);
    auto written = harness_->snapshot_png(fs::path(CORVANE_SCREENSHOT_DIR) / name);
    EXPECT_TRUE(written) << written.error();
  }
  // Waits for a toast with this text and clears it so the next one can be told apart.
  static bool toast(const std::string& kind, const std::string& message) {
    std::string note = "toast toast--" + kind + "|" + message;
    bool seen = wait("window.__toasts.includes(" + json(note).dump() + ")");
    if (!seen)
      ADD_FAILURE() << "no toast \"" << note
                    << "\"; toasts: " << js("return window.__toasts;").dump();
    js("window.__toasts = []; return null;");
    return seen;
  }
  static std::uint64_t total_bytes() {
    std::uint64_t total = 0;
    for (const auto& f : finds_) total += f.reclaimable;
    return total;
  }
  static const Find& find(const std::string& source) {
    for (const auto& f : finds_)
      if (f.source == source) return f;
    throw std::logic_error("no find for " + source);
  }

  static inline corvane::test::Sandbox* sandbox_ = nullptr;
  static inline FakeDesktop* desktop_ = nullptr;
  static inline WindowHarness* harness_ = nullptr;
  static inline bool page_loaded_ = false;
  static inline fs::path drive_;
  static inline std::vector<Find> finds_;
};

// The steps build on each other, in this order, on one window.

TEST_F(EndToEnd, ScanListsOneRowPerSourceWithTabCountsAndUsageBar) {
  EXPECT_EQ(text_of(".topbar__hint"), "Click Scan to find local AI models");
  ASSERT_TRUE(harness_->click_element(".topbar__toggle .toggle"));
  ASSERT_TRUE(wait("document.querySelector('.topbar__toggle .toggle.toggle--on')"));
  ASSERT_TRUE(harness_->click_element(".topbar__scan-btn"));
  ASSERT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row').length === 8 && "
           "!document.querySelector('.topbar__scan-btn').disabled"))
      << "rows: " << row_names().dump() << " error: " << text_of(".topbar__error");
  EXPECT_EQ(js("return document.querySelector('.topbar__error') === null;"), true)
      << text_of(".topbar__error");
  EXPECT_EQ(text_of(".topbar__scan-btn"), "Scan");

  // Default order: largest first.
  json expected_names = json::array();
  auto by_size = finds_;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const Find& a, const Find& b) { return a.size > b.size; });
  for (const auto& f : by_size) expected_names.push_back(f.name);
  EXPECT_EQ(row_names(), expected_names);

  for (const auto& f : finds_) {
    SCOPED_TRACE(f.name);
    std::string id = row_id(f.name);
    ASSERT_FALSE(id.empty());
    std::string row = "tr[data-id=\"" + id + "\"] ";
    EXPECT_EQ(text_of(row + ".col-source"), f.label);
    EXPECT_EQ(text_of(row + ".col-size"), format_bytes(f.size));
    EXPECT_EQ(text_of(row + ".col-date"), "Nov 2023");
    EXPECT_EQ(text_of(".tab[data-tab=\"" + f.source + "\"] .tab__count"), "1");
  }
  EXPECT_EQ(text_of(".tab[data-tab=\"all\"] .tab__count"), "8");
  EXPECT_EQ(text_of(".topbar__total strong"), format_bytes(total_bytes()));

  // The usage bar: one segment per source, widths in proportion.
  auto segments =
      js("return [...document.querySelectorAll('.disk-bar__seg')].map(s => "
         "[s.className.replace('disk-bar__seg disk-bar__seg--', ''), s.style.width]);");
  auto legend =
      js("return [...document.querySelectorAll('.disk-legend__item')].map(i => i.textContent);");
  json expected_segments = json::array(), expected_legend = json::array();
  const std::pair<const char*, const char*> order[] = {
      {"ollama", "Ollama"},     {"lmstudio", "LM Studio"}, {"huggingface", "HuggingFace"},
      {"comfyui", "ComfyUI"},   {"whisper", "Whisper"},    {"coding", "AI Caches"},
      {"loose", "Loose Files"}, {"custom", "Custom"}};
  for (const auto& [key, label] : order) {
    char width[16];
    std::snprintf(width, sizeof width, "%.1f%%",
                  100.0 * find(key).reclaimable / static_cast<double>(total_bytes()));
    expected_segments.push_back({key, width});
    expected_legend.push_back(std::string(label) + ": " + format_bytes(find(key).reclaimable));
  }
  EXPECT_EQ(segments, expected_segments);
  EXPECT_EQ(legend, expected_legend);
  screenshot("after-scan.png");
}

TEST_F(EndToEnd, FolderButtonStaysInSightAndClearOfTheSearchBar) {
  auto boxes =
      js("const box = s => { const r = document.querySelector(s).getBoundingClientRect();"
         " return [r.left, r.right]; };"
         " return {add: box('.tab--add'), tabs: box('.tabs'), search: box('.searchbar')};");
  ASSERT_TRUE(boxes.is_object()) << boxes.dump();
  EXPECT_LE(boxes["add"][1].get<double>(), boxes["search"][0].get<double>()) << boxes.dump();
  EXPECT_GE(boxes["add"][0].get<double>(), boxes["tabs"][0].get<double>()) << boxes.dump();
  EXPECT_LE(boxes["add"][1].get<double>(), boxes["tabs"][1].get<double>()) << boxes.dump();
  // A click on it reaches the button itself, not the search field.
  EXPECT_EQ(js("const r = document.querySelector('.tab--add').getBoundingClientRect();"
               " return document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)"
               ".classList.contains('tab--add');"),
            true);

  // At the narrowest window the tabs no longer fit: they scroll inside their
  // strip, clipped to it, and the search field keeps its place.
  gtk_window_resize(harness_->window(), 900, 700);
  ASSERT_TRUE(wait("window.innerWidth === 900")) << js("return window.innerWidth;");
  EXPECT_EQ(js("const strip = document.querySelector('.tabs');"
               " const tabs = strip.getBoundingClientRect();"
               " const i = document.querySelector('.searchbar__input').getBoundingClientRect();"
               " const hit = document.elementFromPoint(i.left + 5, (i.top + i.bottom) / 2);"
               " return [strip.scrollWidth > strip.clientWidth,"
               "   getComputedStyle(strip).overflowX !== 'visible', tabs.right <= i.left,"
               "   !!hit && hit.classList.contains('searchbar__input')];"),
            json::array({true, true, true, true}));
  gtk_window_resize(harness_->window(), 1100, 700);
  ASSERT_TRUE(wait("window.innerWidth === 1100")) << js("return window.innerWidth;");
}

TEST_F(EndToEnd, FilterNarrowsTheRowsAndSortByNameOrdersThem) {
  // Capitals match lower-case names and paths.
  type_filter("GGUF");
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 2"))
      << row_names().dump();
  EXPECT_EQ(row_names(),
            json::parse(R"(["loose-model.Q8_0.gguf","pub/model/studio-model.Q4_K_M.gguf"])"));
  EXPECT_EQ(text_of(".searchbar__count"), "2 of 8");
  type_filter("");
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 8"));

  ASSERT_TRUE(harness_->click_element("th[data-sort=\"name\"]"));
  json ascending = json::parse(R"(["comfy-checkpoint.safetensors","Cursor — Chat History",
      "custom-model.safetensors","loose-model.Q8_0.gguf","owner/repo",
      "pub/model/studio-model.Q4_K_M.gguf","tiny:latest","Whisper Base"])");
  EXPECT_TRUE(
      wait("document.querySelector('.model-table tbody tr.row .cell-name__text')"
           ".textContent === 'comfy-checkpoint.safetensors'"))
      << row_names().dump() << " in " << js("return new Intl.Collator().resolvedOptions().locale;");
  EXPECT_EQ(row_names(), ascending);
  ASSERT_TRUE(harness_->click_element("th[data-sort=\"name\"]"));
  EXPECT_TRUE(
      wait("document.querySelector('.model-table tbody tr.row .cell-name__text')"
           ".textContent === 'Whisper Base'"))
      << row_names().dump();
  json descending = json::array();
  for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) descending.push_back(*it);
  EXPECT_EQ(row_names(), descending);
}

TEST_F(EndToEnd, CustomTabShowsOnlyTheCustomFolderFind) {
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"custom\"]"));
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 1"))
      << row_names().dump();
  EXPECT_EQ(row_names(), json::array({"custom-model.safetensors"}));
  screenshot("custom-tab.png");
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"all\"]"));
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 8"));
}

TEST_F(EndToEnd, ExportWritesTheReportToTheDesktop) {
  ASSERT_TRUE(harness_->click_element(".topbar__export-btn"));
  ASSERT_TRUE(toast("info", "Report saved to Desktop"));
  fs::path report = sandbox_->path("Desktop/corvane-report.md");
  ASSERT_TRUE(fs::exists(report));
  std::string text = corvane::test::read_all(report);

  std::string expected =
      "# Corvane — Model Report\n"
      "<date>\n"
      "**Total storage:** " +
      format_bytes(total_bytes()) +
      " across 8 models\n"
      "\n---\n\n## Storage by Source\n\n"
      "| Source | Models | Size |\n"
      "|--------|--------|------|\n"
      "| Ollama | 1 | " +
      format_bytes(find("ollama").reclaimable) +
      " |\n"
      "| LM Studio | 1 | 4.0 MB |\n"
      "| HuggingFace | 1 | 3.0 MB |\n"
      "| ComfyUI | 1 | 5.0 MB |\n"
      "| Whisper | 1 | 1.5 MB |\n"
      "| AI Caches | 1 | 150.0 KB |\n"
      "| Loose Files | 1 | 12.0 MB |\n"
      "| Custom Folders | 1 | 6.0 MB |\n"
      "\n---\n\n## All Models\n\n"
      "| Name | Source | Size | Modified | Path |\n"
      "|------|--------|------|----------|------|\n";
  auto by_size = finds_;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const Find& a, const Find& b) { return a.size > b.size; });
  for (const auto& f : by_size)
    expected += "| " + f.name + " | " + f.label + " | " + format_bytes(f.size) + " | Nov 2023 | `" +
                f.path.string() + "` |\n";
  expected += "\n---\n*Generated by [Corvane](https://corvane.app)*";

  // The date line is today's; check its form, then compare the rest exactly.
  auto first_break = text.find('\n');
  auto second_break = text.find('\n', first_break + 1);
  ASSERT_NE(second_break, std::string::npos);
  std::string date_line = text.substr(first_break + 1, second_break - first_break - 1);
  EXPECT_TRUE(
      std::regex_match(date_line, std::regex(R"(\*\*Generated:\*\* [A-Z][a-z]+ \d{1,2}, \d{4}  )")))
      << date_line;
  text.replace(first_break + 1, second_break - first_break - 1, "<date>");
  EXPECT_EQ(text, expected);
}

TEST_F(EndToEnd, SelectingRowsShowsTheFooter) {
  std::string whisper = row_id("Whisper Base");
  std::string comfy = row_id("comfy-checkpoint.safetensors");
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + whisper + "\"] .checkbox"));
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + comfy + "\"] .checkbox"));
  ASSERT_TRUE(wait("document.querySelector('.footer__info')"));
  EXPECT_TRUE(
      wait("document.querySelector('.footer__info').textContent === "
           "'2 models selected · 6.5 MB'"))
      << text_of(".footer__info");
  // A message shown meanwhile stays clear of the footer's buttons.
  ASSERT_TRUE(harness_->click_element(".topbar__export-btn"));
  EXPECT_TRUE(
      wait("(() => { const t = document.querySelector('.toast');"
           " const f = document.querySelector('.footer');"
           " return !!t && !!f && t.getBoundingClientRect().bottom <="
           " f.getBoundingClientRect().top; })()"));
  ASSERT_TRUE(toast("info", "Report saved to Desktop"));
  screenshot("selection.png");
  // Pressing the boxes again empties the selection and hides the footer.
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + whisper + "\"] .checkbox"));
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + comfy + "\"] .checkbox"));
  EXPECT_TRUE(wait("!document.querySelector('.footer')"));
}

TEST_F(EndToEnd, TrashedRowComesBackAsInTrashRowAndRestores) {
  const Find& comfy = find("comfyui");
  std::string id = row_id(comfy.name);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + id + "\"] .action-btn--trash"));
  ASSERT_TRUE(toast("success", "Moved to Trash · freed 5.0 MB"));
  EXPECT_FALSE(fs::exists(comfy.path));
  // In the desktop trash of the fake home, not gone.
  fs::path trashed = sandbox_->path(".local/share/Trash/files") / comfy.path.filename();
  ASSERT_TRUE(fs::is_regular_file(trashed));
  EXPECT_EQ(fs::file_size(trashed), comfy.size);
  ASSERT_TRUE(wait("document.querySelector('tr.row--in-trash')"));
  EXPECT_EQ(js("return document.querySelectorAll('.model-table tbody tr.row:not(.row--in-trash)')"
               ".length;"),
            7);
  EXPECT_EQ(text_of("tr.row--in-trash .cell-name__text"), comfy.name);
  EXPECT_TRUE(text_of("tr.row--in-trash").find("In Trash") != std::string::npos)
      << text_of("tr.row--in-trash");
  EXPECT_EQ(text_of(".tab[data-tab=\"comfyui\"] .tab__count"), "0");
  EXPECT_EQ(text_of(".topbar__total strong"), format_bytes(total_bytes() - comfy.size));

  auto trash_id = js("return document.querySelector('tr.row--in-trash').dataset.id;");
  ASSERT_TRUE(trash_id.is_string());
  EXPECT_TRUE(trash_id.get<std::string>().starts_with("trash-display-"));
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + trash_id.get<std::string>() +
                                      "\"] .action-btn--restore"));
  ASSERT_TRUE(toast("success", "Restored successfully"));
  EXPECT_TRUE(wait("!document.querySelector('tr.row--in-trash')"));
  ASSERT_TRUE(fs::exists(comfy.path));
  EXPECT_EQ(fs::file_size(comfy.path), comfy.size);
  EXPECT_FALSE(fs::exists(trashed));
}

TEST_F(EndToEnd, MovingTheLooseModelLeavesALinkToThePickedFolder) {
  const Find& loose = find("loose");
  std::string id = row_id(loose.name);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + id + "\"] .action-btn--move"));
  ASSERT_TRUE(toast("success", "Moved to " + drive_.string() + " · symlink left in place"));
  EXPECT_TRUE(fs::is_symlink(loose.path));
  fs::path moved = drive_ / loose.path.filename();
  EXPECT_EQ(fs::read_symlink(loose.path), moved);
  ASSERT_TRUE(fs::is_regular_file(moved));
  EXPECT_EQ(fs::file_size(moved), loose.size);
  EXPECT_TRUE(wait("!document.querySelector('tr[data-id=\"" + id + "\"]')"));
  EXPECT_EQ(desktop_->picker_titles().size(), 1u);
}

}  // namespace
}  // namespace corvane::shell
