// End-to-end: three LM Studio models in the fake home, last read two days,
// two hundred days and five hundred days ago. The real window shows when
// each was last read, sorts by it, and its "Not used for" filter narrows the
// table to the stale ones, with their sum in the footer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "support/isolation.hpp"
#include "support/page_suite.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::WindowHarness;
using namespace std::chrono_literals;

constexpr std::int64_t kDay = 86'400;

// Sets when a file was last read and last changed, `read` and `changed` days ago.
void set_times(const fs::path& path, std::int64_t read, std::int64_t changed) {
  const std::int64_t now = std::time(nullptr);
  const struct timespec times[2] = {{static_cast<time_t>(now - read * kDay), 0},
                                    {static_cast<time_t>(now - changed * kDay), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What a file takes on disk, the figure the footer sums.
std::uint64_t disk_bytes(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// A size as the page writes one between 1 MB and 1 GB.
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

class LastUsed : public test::PageSuite {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    auto& s = *sandbox_;
    s.set_env("LANG", "en_US.UTF-8");
    recent_ = s.file(".lmstudio/models/pub/recent/recent.Q4_K_M.gguf",
                     corvane::test::content_of_size(2'000'000, 'r'));
    stale_ = s.file(".lmstudio/models/pub/stale/stale.Q4_K_M.gguf",
                    corvane::test::content_of_size(3'000'000, 's'));
    ancient_ = s.file(".lmstudio/models/pub/ancient/ancient.Q4_K_M.gguf",
                      corvane::test::content_of_size(5'000'000, 'a'));
    set_times(recent_, 2, 400);
    set_times(stale_, 200, 400);
    set_times(ancient_, 500, 600);
    open_window(60s);
  }

  // What each shown row says in its "Last used" cell, by name, top to bottom.
  static json used_cells() {
    return js(
        "return [...document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)')]"
        ".map(r => r.querySelector('.cell-name__text').textContent + ': ' +"
        " r.querySelector('td.col-used').textContent);");
  }

  static inline fs::path recent_, stale_, ancient_;
};

TEST_F(LastUsed, TheColumnSortsAndTheFilterNarrowsTheRows) {
  ASSERT_TRUE(harness_->click_scan());
  ASSERT_TRUE(
      wait("document.querySelectorAll('.model-table tbody tr.row').length === 3 && "
           "!document.querySelector('.topbar__scan-btn').disabled"))
      << row_names().dump() << " error: " << text_of(".topbar__error") << " page: "
      << js("return {scanDisabled: document.querySelector('.topbar__scan-btn')?.disabled ?? null,"
            " toasts: window.__toasts, text: document.body.innerText.slice(0, 800)};")
             .dump();
  // The scan read none of the files: their access times are as set.
  ASSERT_TRUE(wait("document.querySelector('th.col-used[data-sort=\"lastUsed\"]')"));
  EXPECT_EQ(text_of("th.col-used").find("Last used"), 0u) << text_of("th.col-used");

  // Oldest read first, then the other way round.
  ASSERT_TRUE(harness_->click_element("th[data-sort=\"lastUsed\"]"));
  ASSERT_TRUE(wait("document.querySelector('th.sort-header--active[data-sort=\"lastUsed\"]')"));
  EXPECT_EQ(used_cells(), json({"pub/ancient/ancient.Q4_K_M.gguf: 1 year ago",
                                "pub/stale/stale.Q4_K_M.gguf: 6 months ago",
                                "pub/recent/recent.Q4_K_M.gguf: 2 days ago"}));
  ASSERT_TRUE(harness_->click_element("th[data-sort=\"lastUsed\"]"));
  ASSERT_TRUE(
      wait("document.querySelector('th[data-sort=\"lastUsed\"]')"
           ".getAttribute('aria-sort') === 'descending'"));
  EXPECT_EQ(used_cells(), json({"pub/recent/recent.Q4_K_M.gguf: 2 days ago",
                                "pub/stale/stale.Q4_K_M.gguf: 6 months ago",
                                "pub/ancient/ancient.Q4_K_M.gguf: 1 year ago"}));
  // The date a cell stands for is in its tooltip.
  EXPECT_EQ(js("return document.querySelector('td.col-used').title.startsWith('Last read on ');"),
            true);
  screenshot("last-used-sorted.png");

  // Not used for 3 months: the two stale models, and what they take.
  ASSERT_TRUE(harness_->click_element(".unused-filter__toggle"));
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 2"))
      << used_cells().dump();
  EXPECT_EQ(used_cells(), json({"pub/stale/stale.Q4_K_M.gguf: 6 months ago",
                                "pub/ancient/ancient.Q4_K_M.gguf: 1 year ago"}));
  ASSERT_TRUE(wait("document.querySelector('.footer__unused')"));
  EXPECT_EQ(text_of(".footer__unused"),
            megabytes(disk_bytes(stale_) + disk_bytes(ancient_)) + " not used for 3 months");
  screenshot("last-used-filter.png");

  // A year: only the oldest.
  js("const s = document.querySelector('.unused-filter__months'); s.value = '12';"
     " s.dispatchEvent(new Event('change', {bubbles: true})); return null;");
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 1"))
      << used_cells().dump();
  EXPECT_EQ(used_cells(), json({"pub/ancient/ancient.Q4_K_M.gguf: 1 year ago"}));
  EXPECT_EQ(text_of(".footer__unused"),
            megabytes(disk_bytes(ancient_)) + " not used for 12 months");

  // Off again, every row is back and the footer has nothing to say.
  ASSERT_TRUE(harness_->click_element(".unused-filter__toggle"));
  ASSERT_TRUE(wait("document.querySelectorAll('.model-table tbody tr.row').length === 3"));
  EXPECT_EQ(text_of(".footer__unused"), "<none: .footer__unused>");
}

}  // namespace
}  // namespace corvane::shell
