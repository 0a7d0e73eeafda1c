// End-to-end: the real window and its page over a fake home with one find per
// source, driven the way a user drives it (trusted clicks, typing), checking
// what the page shows and what happened on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/custom_paths.hpp"
#include "shell/window_chrome.hpp"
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
  std::uint64_t disk = 0;  // what deleting it frees on disk, as du counts it
  std::string note = {};   // the size cell's second line, when it has one
};

// Allocated bytes below a path, each inode once, as `du -sB1` counts them.
std::uint64_t du_bytes(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(root);
  if (fs::is_directory(fs::symlink_status(root)))
    for (auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return total;
}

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
  if (n < 1000)
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1'000'000)
    std::snprintf(buffer, sizeof buffer, "%.1f KB", n / 1000.0);
  else
    std::snprintf(buffer, sizeof buffer, "%.1f MB", n / 1'000'000.0);
  return buffer;
}

std::string hex_digest(char c) {
  return std::string(64, c);
}

// A local date as year-month-day, as the page and the report write it.
std::string iso_date(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Whether a GTK menu is on screen (the web view's own context menu is one).
bool menu_on_screen() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* window = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(window) || !GTK_IS_BIN(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child && GTK_IS_MENU(child)) shown = true;
  }
  g_list_free(toplevels);
  return shown;
}

class EndToEnd : public test::PageSuite {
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
    // Files with real content: their blocks are what deleting them frees.
    auto real = [&](std::string_view relative, std::size_t size) {
      return s.file(relative, corvane::test::content_of_size(size, static_cast<char>(size % 251)));
    };
    auto ollama =
        s.file(".ollama/models/manifests/registry.ollama.ai/library/tiny/latest", manifest.dump());
    real(".ollama/models/blobs/sha256-" + hex_digest('1'), 500);
    real(".ollama/models/blobs/sha256-" + hex_digest('a'), 2'000'000);
    real(".cache/huggingface/hub/models--owner--repo/blobs/" + hex_digest('b'), 3'000'000);
    auto lm = real(".lmstudio/models/pub/model/studio-model.Q4_K_M.gguf", 4'000'000);
    auto comfy = real("ComfyUI/models/checkpoints/comfy-checkpoint.safetensors", 5'000'000);
    auto whisper = real(".cache/whisper/ggml-base.bin", 1'500'000);
    real(".cursor/chat/history", 150'000);
    auto custom = real("custom-models/custom-model.safetensors", 6'000'000);
    auto loose = real("Downloads/loose-model.Q8_0.gguf", 12'000'000);
    // A manifest no one can read (a tag moved to a drive that is not plugged
    // in): a problem of the scan, not a row. A damaged manifest file would be
    // a row of its own.
    s.link(".ollama/models/manifests/registry.ollama.ai/library/broken/latest",
           s.root() / "unplugged" / "latest");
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
        // The broken manifest beside it may use the tag's layers, so deleting
        // the tag is sure to free its manifest only.
        {"ollama", "tiny:latest", "Ollama", 2'000'500, ollama, fs::file_size(ollama)},
        {"huggingface", "owner/repo", "HuggingFace", 3'000'000,
         s.path(".cache/huggingface/hub/models--owner--repo")},
        {"lmstudio", "pub/model/studio-model.Q4_K_M.gguf", "LM Studio", 4'000'000, lm},
        {"comfyui", "comfy-checkpoint.safetensors", "ComfyUI", 5'000'000, comfy},
        {"whisper", "Whisper Base", "Whisper", 1'500'000, whisper},
        {"coding", "Cursor — Chat History", "AI Cache", 150'000, s.path(".cursor/chat")},
        {"custom", "custom-model.safetensors", "Custom", 6'000'000, custom},
        {"loose", "loose-model.Q8_0.gguf", "Loose File", 12'000'000, loose},
    };
    for (auto& f : finds_) f.disk = du_bytes(f.path);
    // Folder records count their folders' own blocks too.
    find_mut("huggingface").disk =
        du_bytes(s.path(".cache/huggingface/hub/models--owner--repo/blobs"));
    Find& tag = find_mut("ollama");
    tag.note = "frees " + format_bytes(tag.reclaimable) + " alone \u00b7 " +
               format_bytes(tag.disk) + " on disk";

    open_window(kWait);
  }

  static std::uint64_t total_bytes() {
    std::uint64_t total = 0;
    for (const auto& f : finds_) total += f.reclaimable;
    return total;
  }
  static Find& find_mut(const std::string& source) {
    for (auto& f : finds_)
      if (f.source == source) return f;
    throw std::logic_error("no find for " + source);
  }
  // The volume the fake home lies on: the topmost folder above it on the same device.
  static std::string mount_point_of(fs::path path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "?";
    const dev_t device = st.st_dev;
    while (path.has_relative_path()) {
      fs::path parent = path.parent_path();
      if (::stat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
      path = parent;
    }
    return path.string();
  }
  static std::string trashed_toast(const Find& f) {
    return "Moved " + f.name + " to Trash \u00b7 frees " + format_bytes(f.disk) + " on " +
           mount_point_of(sandbox_->home()) + " when emptied";
  }
  static std::uint64_t total_disk() {
    std::uint64_t total = 0;
    for (const auto& f : finds_) total += f.disk;
    return total;
  }
  // A width as the page's style gives it back: "19.0%" reads "19%".
  static std::string css_width(double percent) {
    char width[16];
    std::snprintf(width, sizeof width, "%.1f%%", percent);
    std::string text = width;
    if (text.ends_with(".0%")) text.erase(text.size() - 3, 2);
    return text;
  }
  static const Find& find(const std::string& source) { return find_mut(source); }
  // Export Report from the header bar's main menu.
  static void export_report() {
    g_action_group_activate_action(harness_->app().window_actions(), kExportReportAction, nullptr);
  }

  static inline fs::path drive_;
  static inline std::vector<Find> finds_;
  // Every control of the top bar, the tabs row and the footer lies inside the
  // window and is what a click at its middle reaches.
  static json clipped_controls() {
    return js(
        "const out = [];"
        " for (const e of document.querySelectorAll('.topbar button, .topbar__toggle-label, "
        ".tab--add,"
        "   .tab--active, .searchbar__input, .footer button')) {"
        "   if (e.getClientRects().length === 0) continue;"
        "   const r = e.getBoundingClientRect();"
        "   const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);"
        "   const inside = r.width > 4 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&"
        "     r.bottom <= innerHeight;"
        "   if (!inside || !hit || !(e === hit || e.contains(hit)))"
        "     out.push([e.className, Math.round(r.left), Math.round(r.right), "
        "Math.round(r.width)]);"
        " }"
        " return out;");
  }

  // The scan's one problem, as the page lists it.
  static inline std::string problem_;
};

// The steps build on each other, in this order, on one window.

TEST_F(EndToEnd, ScanListsOneRowPerSourceWithTabCountsAndUsageBar) {
  // The page draws its first view a moment after it has loaded.
  EXPECT_TRUE(wait("document.querySelector('.topbar__hint')")) << text_of(".topbar");
  EXPECT_EQ(text_of(".topbar__hint"), "Click Scan to find local AI models");
  ASSERT_TRUE(harness_->click_loose_switch());
  ASSERT_TRUE(wait("document.querySelector('.topbar__toggle .toggle.toggle--on')"));
  ASSERT_TRUE(harness_->click_scan());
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
    EXPECT_EQ(text_of(row + ".col-size"), format_bytes(f.size) + f.note);
    EXPECT_EQ(text_of(row + ".col-date"), "Nov 2023");
    EXPECT_EQ(text_of(".tab[data-tab=\"" + f.source + "\"] .tab__count"), "1");
  }
  EXPECT_EQ(text_of(".tab[data-tab=\"all\"] .tab__count"), "8");
  // What deleting everything frees on disk.
  EXPECT_EQ(text_of(".topbar__total strong"), format_bytes(total_disk()));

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
    expected_segments.push_back(
        {key, css_width(100.0 * find(key).reclaimable / static_cast<double>(total_bytes()))});
    expected_legend.push_back(std::string(label) + ": " + format_bytes(find(key).reclaimable));
  }
  EXPECT_EQ(segments, expected_segments);
  EXPECT_EQ(legend, expected_legend);
  screenshot("after-scan.png");
}

TEST_F(EndToEnd, ErrorsIndicatorListsWhatTheScanCouldNotRead) {
  ASSERT_TRUE(wait("document.querySelector('.topbar__problems')"));
  EXPECT_EQ(text_of(".topbar__problems"), "⚠ 1 problem");
  ASSERT_TRUE(harness_->click_element(".topbar__problems"));
  ASSERT_TRUE(wait("document.querySelector('.problems__text')"));
  const std::string problem = text_of(".problems__text");
  problem_ = problem;
  EXPECT_TRUE(problem.starts_with("Cannot read manifest ")) << problem;
  EXPECT_NE(problem.find("broken"), std::string::npos) << problem;
  screenshot("problems.png");
  ASSERT_TRUE(harness_->click_element(".problems__close"));
  EXPECT_TRUE(wait("!document.querySelector('.problems')"));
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
  EXPECT_EQ(js("const strip = document.querySelector('.tabs__strip');"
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
  export_report();
  ASSERT_TRUE(toast("info", "Report saved to Desktop"));
  fs::path report =
      sandbox_->path("Desktop/corvane-report-" + iso_date(std::time(nullptr)) + ".md");
  ASSERT_TRUE(fs::exists(report));
  std::string text = corvane::test::read_all(report);
  // Every file was last read when it was written, long ago: each is known
  // unused, and the total is what they take on disk.
  std::uint64_t unused = 0;
  for (const auto& f : finds_) unused += f.disk;

  std::string expected =
      "# Corvane — Model Report\n"
      "<date>\n"
      "**Total storage:** " +
      format_bytes(total_bytes()) +
      " across 8 models  \n"
      "**Not used for 3 months:** " +
      format_bytes(unused) +
      "\n"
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
      "Marks: ⚠ DUP — the same content as another model in this list; 🔴 — 10 GB or more.\n\n"
      // The tag's own data on disk is far from its size: the report says both.
      "| Name | Source | Size | On disk | Modified | Last used | Path |\n"
      "|------|--------|------|---------|----------|-----------|------|\n";
  auto by_size = finds_;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const Find& a, const Find& b) { return a.size > b.size; });
  for (const auto& f : by_size)
    expected += "| " + f.name + " | " + f.label + " | " + format_bytes(f.size) + " | " +
                format_bytes(f.disk) + " | Nov 2023 (" + iso_date(kOldTime) + ") | never read | `" +
                f.path.string() + "` |\n";
  expected += "\n---\n\n## Scan Errors\n\n- " + problem_ + "\n";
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
  // What trashing the two would free on disk, as the top total counts it.
  const std::string sum = format_bytes(find("whisper").disk + find("comfyui").disk);
  EXPECT_TRUE(wait("document.querySelector('.footer__info').textContent === " +
                   json("2 models selected · " + sum + " on disk").dump()))
      << text_of(".footer__info");
  // A message shown meanwhile stays clear of the footer's buttons.
  export_report();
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

TEST_F(EndToEnd, NoControlIsClippedAt1024And900) {
  // A filter (its count and clear button take room) and a selection (the footer).
  type_filter("e");
  std::string whisper = row_id("Whisper Base");
  ASSERT_TRUE(harness_->click_element("tr[data-id=\"" + whisper + "\"] .checkbox"));
  ASSERT_TRUE(wait("document.querySelector('.footer__trash-btn')"));
  for (auto [width, height] : {std::pair{1024, 640}, std::pair{900, 600}}) {
    SCOPED_TRACE(width);
    gtk_window_resize(harness_->window(), width, height);
    ASSERT_TRUE(wait("window.innerWidth === " + std::to_string(width)))
        << js("return [window.innerWidth, window.innerHeight];");
    WindowHarness::pump_for(300ms);
    EXPECT_EQ(clipped_controls(), json::array());
    // The folder button keeps room for its whole label.
    EXPECT_EQ(
        js("const b = document.querySelector('.tab--add'); return b.scrollWidth <= b.clientWidth;"),
        true);
    screenshot("window-" + std::to_string(width) + ".png");
  }
  // The plain wheel turns the narrow tab strip sideways.
  EXPECT_EQ(js("const s = document.querySelector('.tabs__strip'); s.scrollLeft = 0;"
               " s.dispatchEvent(new WheelEvent('wheel', {deltaY: 120, bubbles: true, cancelable: "
               "true}));"
               " return s.scrollLeft > 0;"),
            true);
  gtk_window_resize(harness_->window(), 1100, 700);
  ASSERT_TRUE(wait("window.innerWidth === 1100"));
  type_filter("");
  EXPECT_TRUE(wait("!document.querySelector('.footer')"));
}

TEST_F(EndToEnd, TheBrowserContextMenuDoesNotOpen) {
  std::string whisper = row_id("Whisper Base");
  auto box = js("const r = document.querySelector('tr[data-id=\"" + whisper +
                "\"] .cell-name__text').getBoundingClientRect(); return [r.left + 5, r.top + 5];");
  ASSERT_TRUE(box.is_array());
  // On a row: the page's own menu, with the row's actions.
  harness_->click_at(box[0].get<double>(), box[1].get<double>(), GdkModifierType(0), 3);
  ASSERT_TRUE(wait("document.querySelector('.context-menu')"));
  EXPECT_EQ(
      js("return [...document.querySelectorAll('.context-menu__item')].map(b => b.textContent);"),
      json::parse(R"(["Show in file manager","Move to external drive…","Keep on this disk",)"
                  R"("Move to Trash","Copy path"])"));
  WindowHarness::pump_for(300ms);
  EXPECT_FALSE(menu_on_screen());
  screenshot("row-menu.png");
  js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return "
     "null;");
  EXPECT_TRUE(wait("!document.querySelector('.context-menu')"));

  // Even when the page lets a right-click through, the window shows no
  // browser menu (Back, Reload…).
  js("window.addEventListener('contextmenu', e => e.stopImmediatePropagation(), {capture: true, "
     "once: true});"
     " return null;");
  const int refused = harness_->app().context_menus_refused();
  harness_->click_at(20, 20, GdkModifierType(0), 3);
  EXPECT_TRUE(
      WindowHarness::pump_until([&] { return harness_->app().context_menus_refused() > refused; }));
  WindowHarness::pump_for(300ms);
  EXPECT_FALSE(menu_on_screen());
}

TEST_F(EndToEnd, TrashedRowComesBackAsInTrashRowAndRestores) {
  const Find& comfy = find("comfyui");
  std::string id = row_id(comfy.name);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + id + "\"] .action-btn--trash"));
  // Still on disk, in the trash: no "freed", but what emptying it would free.
  ASSERT_TRUE(toast("success", trashed_toast(comfy)));
  EXPECT_FALSE(fs::exists(comfy.path));
  // In the desktop trash of the fake home, not gone.
  fs::path trashed = sandbox_->path(".local/share/Trash/files") / comfy.path.filename();
  ASSERT_TRUE(fs::is_regular_file(trashed));
  EXPECT_EQ(fs::file_size(trashed), comfy.size);
  ASSERT_TRUE(wait("document.querySelector('tr.row--in-trash')"));
  // A place held for the row that left is no row of the list.
  EXPECT_EQ(js("return document.querySelectorAll("
               "'.model-table tbody tr.row:not(.row--in-trash):not(.row--gone)').length;"),
            7);
  EXPECT_EQ(text_of("tr.row--in-trash .cell-name__text"), comfy.name);
  EXPECT_TRUE(text_of("tr.row--in-trash").find("In Trash") != std::string::npos)
      << text_of("tr.row--in-trash");
  EXPECT_EQ(text_of(".tab[data-tab=\"comfyui\"] .tab__count"), "0");
  EXPECT_EQ(text_of(".topbar__total strong"), format_bytes(total_disk() - comfy.disk));

  auto trash_id = js("return document.querySelector('tr.row--in-trash').dataset.id;");
  ASSERT_TRUE(trash_id.is_string());
  EXPECT_TRUE(trash_id.get<std::string>().starts_with("trash-display-"));
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + trash_id.get<std::string>() +
                                "\"] .action-btn--restore"));
  ASSERT_TRUE(toast("success", "Restored successfully"));
  EXPECT_TRUE(wait("!document.querySelector('tr.row--in-trash')"));
  ASSERT_TRUE(fs::exists(comfy.path));
  EXPECT_EQ(fs::file_size(comfy.path), comfy.size);
  EXPECT_FALSE(fs::exists(trashed));
  // The row and the totals come back without a scan by hand.
  EXPECT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 8"))
      << row_names().dump();
  EXPECT_TRUE(wait("!document.querySelector('.topbar__scan-btn').disabled"));
  EXPECT_EQ(text_of(".tab[data-tab=\"comfyui\"] .tab__count"), "1");
  EXPECT_EQ(text_of(".topbar__total strong"), format_bytes(total_disk()));
  screenshot("restored.png");
}

TEST_F(EndToEnd, UndoPutsTheTrashedRowBack) {
  const Find& custom = find("custom");
  std::string id = row_id(custom.name);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + id + "\"] .action-btn--trash"));
  ASSERT_TRUE(wait("document.querySelector('.toast__action')"));
  EXPECT_FALSE(fs::exists(custom.path));
  screenshot("undo-toast.png");
  ASSERT_TRUE(harness_->click_element(".toast__action"));
  ASSERT_TRUE(toast("success", "Restored successfully"));
  EXPECT_TRUE(fs::exists(custom.path));
  EXPECT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 8"))
      << row_names().dump();
}

TEST_F(EndToEnd, DoubleClickOnTrashTrashesOneRow) {
  // The rows are sorted by name, descending: Whisper Base, then tiny:latest.
  json names = row_names();
  ASSERT_GE(names.size(), 2u);
  ASSERT_EQ(names[0], "Whisper Base");
  ASSERT_EQ(names[1], "tiny:latest");
  const Find& whisper = find("whisper");
  const Find& ollama = find("ollama");
  auto box = js("const r = document.querySelector('tr[data-id=\"" + row_id(whisper.name) +
                "\"] .action-btn--trash').getBoundingClientRect();"
                " return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(box.is_array());
  // A double-click: two clicks 250 ms apart at one place.
  WindowHarness::pump_for(450ms);
  harness_->click_at(box[0].get<double>(), box[1].get<double>());
  WindowHarness::pump_for(190ms);
  harness_->click_at(box[0].get<double>(), box[1].get<double>());
  ASSERT_TRUE(toast("success", trashed_toast(find("whisper"))));
  WindowHarness::pump_for(1500ms);
  EXPECT_FALSE(fs::exists(whisper.path));
  EXPECT_TRUE(fs::exists(ollama.path)) << "the row that slid under the pointer was trashed too";
  EXPECT_EQ(row_names()[0], "tiny:latest");
  EXPECT_EQ(js("return document.querySelectorAll('tr.row--in-trash').length;"), 1);
  screenshot("double-click.png");
}

TEST_F(EndToEnd, ForeverAsksFirst) {
  const Find& whisper = find("whisper");
  ASSERT_TRUE(wait("document.querySelector('tr.row--in-trash .action-btn--trash')"));
  fs::path trashed = sandbox_->path(".local/share/Trash/files") / whisper.path.filename();
  ASSERT_TRUE(fs::exists(trashed));
  // The place held for the row trashed a moment ago closes up once the
  // pointer has rested 2 s, and the rows that moved then ignore clicks for
  // 600 ms; the button is found where it is after that. Then a double-click
  // on Forever only arms it.
  WindowHarness::pump_for(2800ms);
  auto box =
      js("const r = document.querySelector('tr.row--in-trash .action-btn--trash')"
         ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(box.is_array());
  harness_->click_at(box[0].get<double>(), box[1].get<double>());
  WindowHarness::pump_for(190ms);
  harness_->click_at(box[0].get<double>(), box[1].get<double>());
  ASSERT_TRUE(wait("document.querySelector('tr.row--in-trash .action-btn--armed')"));
  EXPECT_EQ(text_of("tr.row--in-trash .action-btn--armed"), "Click again to delete forever");
  WindowHarness::pump_for(600ms);
  EXPECT_TRUE(fs::exists(trashed));
  screenshot("forever-armed.png");
  // A second click, a moment later, deletes.
  ASSERT_TRUE(click_row_control("tr.row--in-trash .action-btn--armed"));
  ASSERT_TRUE(toast("success", "Deleted permanently (1.5 MB)"));
  EXPECT_FALSE(fs::exists(trashed));
  EXPECT_TRUE(wait("!document.querySelector('tr.row--in-trash')"));
}

TEST_F(EndToEnd, MovingTheLooseModelLeavesALinkToThePickedFolder) {
  const Find& loose = find("loose");
  std::string id = row_id(loose.name);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(click_row_control("tr[data-id=\"" + id + "\"] .action-btn--move"));
  // It asks first, naming the destination.
  ASSERT_TRUE(wait("document.querySelector('.dialog__confirm')"));
  EXPECT_NE(text_of(".dialog__title").find(drive_.string()), std::string::npos)
      << text_of(".dialog__title");
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  ASSERT_TRUE(toast("success", "Moved to " + drive_.string() + " · symlink left in place"));
  EXPECT_TRUE(fs::is_symlink(loose.path));
  fs::path moved = drive_ / loose.path.filename();
  EXPECT_EQ(fs::read_symlink(loose.path), moved);
  ASSERT_TRUE(fs::is_regular_file(moved));
  EXPECT_EQ(fs::file_size(moved), loose.size);
  EXPECT_TRUE(wait("!document.querySelector('tr[data-id=\"" + id + "\"]')"));
  EXPECT_EQ(desktop_->picker_titles().size(), 1u);
}

TEST_F(EndToEnd, TheMovedViewListsTheMoveAndMovesItBack) {
  const Find& loose = find("loose");
  const fs::path moved = drive_ / loose.path.filename();
  ASSERT_TRUE(fs::is_symlink(loose.path)) << "moved by the step before";
  ASSERT_TRUE(wait("document.querySelector('.tab[data-tab=\"moved\"]')"));
  EXPECT_EQ(text_of(".tab[data-tab=\"moved\"] .tab__count"), "1");
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"moved\"]"));
  ASSERT_TRUE(wait("document.querySelectorAll('.moved-item').length === 1"));
  EXPECT_EQ(text_of(".moved-item .cell-name__text"), loose.name);
  EXPECT_NE(text_of(".moved-item").find("Now at " + moved.string()), std::string::npos)
      << text_of(".moved-item");
  screenshot("moved-view.png");

  // It asks first; yes brings the data back in place of the link.
  ASSERT_TRUE(click_row_control(".moved-item .action-btn--restore"));
  ASSERT_TRUE(wait("document.querySelector('.dialog__confirm')"));
  EXPECT_EQ(text_of(".dialog__title"), "Move " + loose.name + " back?");
  EXPECT_TRUE(fs::is_symlink(loose.path));
  ASSERT_TRUE(click_row_control(".dialog__confirm"));
  EXPECT_TRUE(wait("window.__toasts.some(t => t.startsWith(" +
                   json("toast toast--success|Moved " + loose.name + " back to ").dump() + "))"))
      << js("return window.__toasts;").dump();
  js("window.__toasts = []; return null;");
  EXPECT_FALSE(fs::is_symlink(loose.path));
  ASSERT_TRUE(fs::is_regular_file(loose.path));
  EXPECT_EQ(fs::file_size(loose.path), loose.size);
  EXPECT_FALSE(fs::exists(moved));
  // The view empties, and the model is listed again where it was.
  EXPECT_TRUE(wait("!document.querySelector('.moved-item')"));
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"all\"]"));
  EXPECT_TRUE(
      wait("[...document.querySelectorAll('.model-table .cell-name__text')]"
           ".some(e => e.textContent === " +
           json(loose.name).dump() + ")"))
      << row_names().dump();
}

// Keys, the switch's label, the buttons' names and the contrast of every text.
TEST_F(EndToEnd, KeysLabelsNamesAndContrast) {
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length > 1"));
  const int rows =
      js("return document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)').length;");
  // Ctrl+F goes to the filter; Escape clears it and every row is back.
  js("document.body.focus(); document.dispatchEvent(new KeyboardEvent('keydown',"
     " {key: 'f', ctrlKey: true, bubbles: true, cancelable: true})); return null;");
  EXPECT_EQ(js("return document.activeElement && document.activeElement.className;"),
            "searchbar__input");
  js("const i = document.querySelector('.searchbar__input'); i.value = 'zzz-no-such-model';"
     " i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 0"))
      << js("return [...document.querySelectorAll('.model-table tbody tr.row')]"
            ".map(r => r.className + ': ' + r.textContent);")
             .dump();
  js("document.activeElement.dispatchEvent(new KeyboardEvent('keydown',"
     " {key: 'Escape', bubbles: true, cancelable: true})); return null;");
  EXPECT_TRUE(
      wait("document.querySelector('.searchbar__input').value === '' &&"
           " document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)').length === " +
           std::to_string(rows)));

  // The header bar's switch turns the page's choice, and back.
  const std::string on = "!!document.querySelector('.topbar__toggle .toggle.toggle--on')";
  const bool was_on = js("return " + on + ";").get<bool>();
  ASSERT_TRUE(harness_->click_loose_switch());
  EXPECT_TRUE(wait(on + " === " + (was_on ? "false" : "true")));
  ASSERT_TRUE(harness_->click_loose_switch());
  EXPECT_TRUE(wait(on + " === " + (was_on ? "true" : "false")));

  // Each row's buttons are named after what they do to which row.
  const json unnamed = js(
      "const out = []; for (const tr of document.querySelectorAll('.model-table tbody tr.row')) {"
      " const name = tr.querySelector('.cell-name__text').textContent;"
      " for (const b of tr.querySelectorAll('button.action-btn')) {"
      "   const label = b.getAttribute('aria-label') || '';"
      "   if (!label.includes(name)) out.push([name, b.className, label]); } }"
      " return out;");
  EXPECT_EQ(unnamed, json::array()) << unnamed.dump();

  // Every row's full path can be reached: on its second line or in a tooltip.
  const json pathless =
      js("return [...document.querySelectorAll('.model-table tbody tr.row')]"
         ".filter(tr => !tr.querySelector('.cell-name [title^=\"/\"]'))"
         ".map(tr => tr.querySelector('.cell-name__text').textContent);");
  EXPECT_EQ(pathless, json::array()) << pathless.dump();

  // Every text in sight stands out from what is behind it by at least 4.5:1,
  // in the dark style and in the light one.
  const json scheme_before = js("return document.documentElement.dataset.scheme || null;");
  for (const std::string scheme : {"dark", "light"}) {
    SCOPED_TRACE(scheme);
    js("document.documentElement.dataset.scheme = " + json(scheme).dump() +
       "; await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       " return null;");
    const json low = js(R"(
    const parse = (c) => { const m = c.match(/[\d.]+/g) || []; return m.map(Number); };
    const lum = ([r, g, b]) => { const f = (v) => { v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
    const behind = (e) => { for (let n = e; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0.5)) return c; }
      return document.documentElement.dataset.scheme === 'light' ? [250, 250, 250] : [15, 15, 15]; };
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const e = t.parentElement;
      if (!t.textContent.trim() || !e || e.closest('[aria-hidden="true"], :disabled')) continue;
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.bottom < 0 || r.top > innerHeight) continue;
      const style = getComputedStyle(e);
      if (style.visibility === 'hidden' || Number(style.opacity) === 0) continue;
      const fg = lum(parse(style.color)), bg = lum(behind(e));
      const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
      if (ratio < 4.5) out.push([e.className, t.textContent.trim().slice(0, 30), style.color,
        String(behind(e)), Math.round(ratio * 100) / 100]);
    }
    return out;)");
    EXPECT_EQ(low, json::array()) << low.dump();
    screenshot("contrast-" + scheme + ".png");
  }
  if (scheme_before.is_string())
    js("document.documentElement.dataset.scheme = " + scheme_before.dump() + "; return null;");
}

// A file manager that does not answer and nothing that opens folders: a
// plain sentence stays on screen until dismissed.
TEST_F(EndToEnd, ShowFailureStaysUntilDismissed) {
  ASSERT_TRUE(
      wait("document.querySelector('.model-table tbody tr.row button[aria-label^=\"Show \"]')"));
  desktop_->set_show_answer(std::unexpected(corvane::Error("No file manager answered")));
  desktop_->set_open_answer(std::unexpected(corvane::Error("No handler for folders")));
  const std::size_t opened = desktop_->opened().size();
  ASSERT_TRUE(click_row_control(".model-table tbody tr.row button[aria-label^=\"Show \"]"));
  ASSERT_TRUE(wait("document.querySelector('.toast.toast--error')"));
  EXPECT_TRUE(
      text_of(".toast--error .toast__message").starts_with("No file manager is installed to show "))
      << text_of(".toast--error .toast__message");
  // The folder's default handler was tried before the error.
  EXPECT_EQ(desktop_->opened().size(), opened + 1);
  screenshot("show-failure.png");
  WindowHarness::pump_for(4500ms);
  EXPECT_TRUE(js("return !!document.querySelector('.toast.toast--error');").get<bool>())
      << "an error toast went away on its own";
  desktop_->set_show_answer({});
  desktop_->set_open_answer({});
  js("document.querySelector('.toast.toast--error').click(); window.__toasts = []; return null;");
  EXPECT_TRUE(wait("!document.querySelector('.toast.toast--error')"));
}

// The other AI tools' stores share one tab; each row names its own tool.
class OtherToolsEndToEnd : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    auto& s = *sandbox_;
    s.file(".cache/llama.cpp/org_repo_tiny-Q4_K_M.gguf", corvane::test::content_of_size(3000, 'l'));
    s.file(".local/share/nomic.ai/GPT4All/orca-mini-3b.Q4_0.gguf",
           corvane::test::content_of_size(2000, 'g'));
    s.file(".config/Jan/data/models/llamacpp/qwen3-4b/model.yml", "name: qwen3");
    s.file(".config/Jan/data/models/llamacpp/qwen3-4b/Qwen3-4B-Q4_K_M.gguf",
           corvane::test::content_of_size(1000, 'j'));
    s.dir("Desktop");
    open_window(kWait);
  }
};

TEST_F(OtherToolsEndToEnd, OtherToolsTabListsRowsOfThreeTools) {
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row').length === 3 && "
           "!document.querySelector('.topbar__scan-btn').disabled"));
  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"others\"]"));
  ASSERT_TRUE(
      wait("document.querySelector('.tab--active') && "
           "document.querySelector('.tab--active').dataset.tab === 'others'"));
  EXPECT_EQ(js("return document.querySelector('.tab[data-tab=\"others\"]').textContent;"),
            "Other tools3");
  auto rows =
      js("return [...document.querySelectorAll('.model-table tbody tr.row')]"
         ".map(r => [r.querySelector('.cell-name__text').textContent,"
         " r.querySelector('.col-source').textContent]).sort();");
  EXPECT_EQ(rows, json::array({json::array({"llamacpp/qwen3-4b", "Jan"}),
                               json::array({"orca-mini-3b.Q4_0.gguf", "GPT4All"}),
                               json::array({"org_repo_tiny-Q4_K_M.gguf", "llama.cpp"})}));
  EXPECT_EQ(js("return [...document.querySelectorAll('.disk-legend__item')]"
               ".map(i => i.textContent.split(':')[0]);"),
            json::array({"Other tools"}));
}

}  // namespace
}  // namespace corvane::shell
