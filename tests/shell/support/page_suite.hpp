#pragma once

// A suite of end-to-end tests on one real window, shared by its tests in
// order: the suite lays out its fake home in `sandbox_` (and may set up
// `desktop_`), then opens the window; everything goes when the suite ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/fake_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell::test {

// Successive texts of an element, noted by the page as they change (a
// progress line), in the page's global `list`.
struct TextTrail {
  std::string_view list;
  std::string_view selector;
};

// The file's SHA-256 as sha256sum computes it; empty when it cannot.
inline std::string sha256_of(const std::filesystem::path& path) {
  std::string command = "sha256sum -- '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char digest[65] = {};
  const std::size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return n == 64 ? std::string(digest, 64) : std::string();
}

class PageSuite : public ::testing::Test {
 protected:
  // Opens the window on the laid-out home and waits for the page. The page
  // notes every toast it shows in `window.__toasts` (a toast lasts a few
  // seconds, so none is missed), and the texts of `trail` when given.
  static void open_window(std::chrono::milliseconds limit, TextTrail trail = {}) {
    limit_ = limit;
    if (!desktop_) desktop_ = new FakeDesktop();
    harness_ = new WindowHarness(*desktop_);
    page_loaded_ = harness_->wait_for_page(std::chrono::seconds(60));
    if (!page_loaded_) return;
    std::string init = "window.__toasts = [];";
    std::string follow;
    if (!trail.list.empty()) {
      const std::string list = "window." + std::string(trail.list);
      init += " " + list + " = [];";
      follow = " const p = document.querySelector(" + nlohmann::json(trail.selector).dump() +
               "); if (p && " + list + "[" + list + ".length - 1] !== p.textContent) " + list +
               ".push(p.textContent);";
    }
    page_loaded_ =
        harness_
            ->run_js(
                init +
                    " new MutationObserver(() => {"
                    "   document.querySelectorAll('.toast').forEach(t => {"
                    "     const m = t.querySelector('.toast__message');"
                    "     const note = t.className + '|' + (m ? m.textContent : '');"
                    "     if (!window.__toasts.includes(note)) window.__toasts.push(note); });" +
                    follow +
                    " }).observe(document.body, {childList: true, subtree: true,"
                    " characterData: true});"
                    " return null;",
                limit_)
            .has_value();
  }

  static void TearDownTestSuite() {
    delete harness_;
    delete desktop_;
    delete sandbox_;
    harness_ = nullptr;
    desktop_ = nullptr;
    sandbox_ = nullptr;
    page_loaded_ = false;
  }

  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    ASSERT_TRUE(page_loaded_) << "the embedded page did not load";
  }

  static nlohmann::json js(std::string_view body) {
    auto result = harness_->run_js(body, limit_);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : nlohmann::json();
  }
  static bool wait(std::string_view expression) {
    return harness_->wait_until_js(expression, limit_);
  }
  static std::string text_of(const std::string& selector) {
    auto v = js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "<none: " + selector + ">";
  }
  // Waits for a toast with this text and clears the list so the next one can be told apart.
  static bool toast(const std::string& kind, const std::string& message) {
    const std::string note = "toast toast--" + kind + "|" + message;
    const bool seen = wait("window.__toasts.includes(" + nlohmann::json(note).dump() + ")");
    if (!seen)
      ADD_FAILURE() << "no toast \"" << note
                    << "\"; toasts: " << js("return window.__toasts;").dump();
    js("window.__toasts = []; return null;");
    return seen;
  }
  // Saves what the view shows now, once the latest changes have painted,
  // into the screenshots folder of the build.
  static void screenshot(const std::string& name) {
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
       " return null;");
    WindowHarness::pump_for(std::chrono::milliseconds(300));
    const std::filesystem::path folder = CORVANE_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    auto written = harness_->snapshot_png(folder / name);
    EXPECT_TRUE(written) << written.error();
  }

  // The names of the rows the table shows, top to bottom (not the places
  // held for rows that left).
  static nlohmann::json row_names() {
    return js(
        "return [...document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)')]"
        ".map(r => r.querySelector('.cell-name__text').textContent);");
  }
  // The id of the shown row with this name; empty when none.
  static std::string row_id(const std::string& name) {
    auto v =
        js("const r = [...document.querySelectorAll('.model-table tbody tr.row:not(.row--gone)')]"
           ".find(r => r.querySelector('.cell-name__text').textContent === " +
           nlohmann::json(name).dump() + "); return r ? r.dataset.id : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Clicks a control of a row the way a person does: not within the moment
  // after the rows under the pointer changed, when the page ignores clicks.
  // Longer than the row guard: a row that took another's place in the list
  // ignores clicks for 600 ms.
  static bool click_row_control(const std::string& selector) {
    WindowHarness::pump_for(std::chrono::milliseconds(650));
    return harness_->click_element(selector);
  }
  static void type_filter(const std::string& text) {
    js("const i = document.querySelector('.searchbar__input'); i.value = " +
       nlohmann::json(text).dump() +
       "; i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  }

  static inline corvane::test::Sandbox* sandbox_ = nullptr;
  static inline FakeDesktop* desktop_ = nullptr;
  static inline WindowHarness* harness_ = nullptr;
  static inline bool page_loaded_ = false;
  static inline std::chrono::milliseconds limit_{30'000};
};

}  // namespace corvane::shell::test
