// End-to-end at scale: 1,600 finds in the real window, trashed in one go with
// a progress bar, then Corvane's trash emptied from the Trash view.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/custom_paths.hpp"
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

constexpr auto kWait = 120s;
constexpr int kModels = 1600;

std::string numbered(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", i);
  return text;
}

class BulkTrash : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    for (int i = 0; i < kModels; ++i)
      sandbox_->sparse("bulk/run-" + numbered(i) + "/ckpt-" + numbered(i) + ".safetensors",
                       2'000'000);
    sandbox_->dir("Desktop");
    EXPECT_TRUE(save_custom_paths({sandbox_->path("bulk").string()}));
    open_window(kWait, {"__progress", ".footer__progress-text"});
  }

  // Answers the open question with its confirm button, once its guard is over.
  static void confirm(const std::string& title) {
    ASSERT_TRUE(wait("document.querySelector('.dialog__title')"));
    EXPECT_EQ(text_of(".dialog__title"), title);
    WindowHarness::pump_for(500ms);
    ASSERT_TRUE(harness_->click_element(".dialog__confirm"));
  }
  static std::size_t items_in_trash() {
    std::size_t n = 0;
    const fs::path files = sandbox_->path(".local/share/Trash/files");
    if (fs::exists(files))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(files)) ++n;
    return n;
  }
};

TEST_F(BulkTrash, TrashesAllRowsWithProgressThenEmptiesTheTrash) {
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(
      wait("document.querySelector('.tab[data-tab=\"all\"] .tab__count').textContent === '1600'"))
      << text_of(".tab[data-tab=\"all\"] .tab__count");
  // Only the rows in sight are in the page.
  EXPECT_LT(js("return document.querySelectorAll('.model-table tbody tr').length;").get<int>(), 80);

  // How long a click takes to show its result, measured in the page: from
  // the click to the frame after the change.
  const std::string timed_click =
      "const t0 = performance.now(); document.querySelector(SEL).click();"
      " await new Promise(r => requestAnimationFrame(() => r()));"
      " return performance.now() - t0;";
  auto timed = [&](const std::string& selector) {
    std::string body = timed_click;
    body.replace(body.find("SEL"), 3, json(selector).dump());
    return js(body).get<double>();
  };
  std::printf("[ FIGURE   ] 1,600 rows: sort by name %.0f ms, again %.0f ms, by size %.0f ms\n",
              timed("th[data-sort=\"name\"]"), timed("th[data-sort=\"name\"]"),
              timed("th[data-sort=\"sizeBytes\"]"));
  std::printf("[ FIGURE   ] 1,600 rows: select all %.0f ms, none %.0f ms\n",
              timed("thead .checkbox"), timed("thead .checkbox"));
  WindowHarness::pump_for(500ms);
  ASSERT_TRUE(harness_->click_element("thead .checkbox"));
  ASSERT_TRUE(wait("document.querySelector('.footer__info')"));
  // The footer says what trashing frees on disk: of sparse files, only their blocks.
  std::uint64_t blocks = 0;
  for (const auto& e : fs::recursive_directory_iterator(sandbox_->path("bulk"))) {
    struct stat st {};
    if (e.is_regular_file() && ::lstat(e.path().c_str(), &st) == 0)
      blocks += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  const std::string footer = text_of(".footer__info");
  if (blocks == 0)
    EXPECT_EQ(footer, "1600 models selected · 0 B on disk");
  else
    EXPECT_TRUE(footer.starts_with("1600 models selected · ")) << footer;
  ASSERT_TRUE(harness_->click_element(".footer__trash-btn"));
  confirm("Move 1,600 models to Trash?");
  const auto started = std::chrono::steady_clock::now();
  // The toast gives the same figure as the footer, never the files' apparent size.
  if (blocks == 0)
    ASSERT_TRUE(toast("success", "Moved 1,600 models (0 B on disk) to Trash"));
  else
    ASSERT_TRUE(wait("document.querySelector('.toast--success')"));
  const auto trashed_in = std::chrono::steady_clock::now() - started;
  std::printf("[ FIGURE   ] 1,600 models to the trash in %.2f s\n",
              std::chrono::duration<double>(trashed_in).count());
  json progress = js("return window.__progress;");
  EXPECT_GE(progress.size(), 2u) << progress.dump();
  bool counted = false;
  for (const auto& p : progress)
    if (p.get<std::string>().starts_with("Moving to Trash… ") &&
        p.get<std::string>() != "Moving to Trash… 0 of 1,600")
      counted = true;
  EXPECT_TRUE(counted) << progress.dump();
  EXPECT_EQ(items_in_trash(), static_cast<std::size_t>(kModels));
  EXPECT_TRUE(
      wait("document.querySelector('.table-empty') || "
           "!document.querySelector('.model-table tbody tr.row:not(.row--in-trash)')"));

  ASSERT_TRUE(harness_->click_element(".tab[data-tab=\"trash\"]"));
  ASSERT_TRUE(wait("document.querySelector('.trash-panel__empty')"));
  // The page lists the trash again in the background after the action.
  EXPECT_TRUE(
      wait("document.querySelector('.tab[data-tab=\"trash\"] .tab__count').textContent === "
           "'1600'"))
      << text_of(".tab[data-tab=\"trash\"] .tab__count");
  // Trash entries carry the files' sizes, not their blocks: no "on disk" here.
  EXPECT_EQ(text_of(".trash-panel__empty"), "Empty Corvane's trash items (3.20 GB)");
  screenshot("trash-view.png");
  ASSERT_TRUE(harness_->click_element(".trash-panel__empty"));
  confirm("Empty Corvane's trash items?");
  screenshot("emptying.png");
  const auto emptying = std::chrono::steady_clock::now();
  ASSERT_TRUE(toast("success", "Emptied Corvane's trash items (3.20 GB)"));
  std::printf("[ FIGURE   ] 1,600 entries deleted for good in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - emptying).count());
  EXPECT_EQ(items_in_trash(), 0u);
  EXPECT_TRUE(
      wait("document.querySelector('.tab[data-tab=\"trash\"] .tab__count').textContent === '0'"));
  screenshot("trash-emptied.png");
}

}  // namespace
}  // namespace corvane::shell
