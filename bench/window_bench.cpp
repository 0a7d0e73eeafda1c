// The real window at scale: a fake home with N model files (100,000 unless
// CORVANE_BENCH_ROWS says otherwise), scanned by the real core, shown in the
// real web view on a virtual display. Prints how long the window takes to
// come up, what its processes hold in memory idle and with every row loaded,
// and how long each interaction takes from the click or key to the frame
// after it. Figures only: nothing here fails on a slow machine.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

constexpr auto kWait = 600s;

int rows_wanted() {
  const char* text = std::getenv("CORVANE_BENCH_ROWS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 100'000;
}

// One field of /proc/PID/smaps_rollup, in kB (0 when unreadable).
long rollup_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// This process and every process it started (the web and network processes).
std::vector<pid_t> family() {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  std::vector<pid_t> out{::getpid()};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

void print_memory(const char* when) {
  long rss = 0, pss = 0, anon = 0;
  std::string parts;
  for (pid_t pid : family()) {
    const long r = rollup_kb(pid, "Rss");
    if (r == 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    parts += " " + name + " " + std::to_string(r / 1024) + " MB;";
    rss += r;
    pss += rollup_kb(pid, "Pss");
    anon += rollup_kb(pid, "Anonymous");
  }
  std::printf("[ FIGURE   ] memory %s: summed RSS %ld MB (PSS %ld MB, anonymous %ld MB) —%s\n",
              when, rss / 1024, pss / 1024, anon / 1024, parts.c_str());
  // Of the window's own process, what its allocator holds: in use, and freed but kept.
  const struct mallinfo2 heap = ::mallinfo2();
  std::printf("[ FIGURE   ] memory %s: the window's allocator holds %zu MB in use, %zu MB free\n",
              when, (heap.uordblks + heap.hblkhd) >> 20, heap.fordblks >> 20);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WindowBench, LargeScan) {
  CORVANE_REQUIRE_DISPLAY();
  const int rows = rows_wanted();
  corvane::test::Sandbox sandbox;
  sandbox.dir("Desktop");
  const char* words[] = {"llama", "qwen", "mistral", "phi", "gemma", "whisper", "sdxl", "flux"};
  const char* quants[] = {"Q4_K_M", "Q8_0", "f16", "Q5_K_S"};
  const auto laying = std::chrono::steady_clock::now();
  const time_t now = std::time(nullptr);
  for (int i = 0; i < rows; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "models/set-%03d/%s-%dB-%s-%06d.gguf", i % 500, words[i % 8],
                  1 + (i * 7) % 70, quants[i % 4], i);
    const fs::path file = sandbox.sparse(name, 1'000'000 + static_cast<std::uint64_t>(i) * 4096);
    // Last read up to two years ago, spread evenly, so that the "Not used
    // for" filter keeps some of the rows at each of its spans.
    const struct timespec times[2] = {{now - (i % 730) * 86'400, 0}, {now - 800 * 86'400, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  sandbox.custom_folder("models");
  std::printf("[ FIGURE   ] laid out %d model files in %.1f s\n", rows, seconds_since(laying));

  FakeDesktop desktop;
  const auto opening = std::chrono::steady_clock::now();
  auto first = std::make_unique<WindowHarness>(desktop);
  WindowHarness& harness = *first;
  ASSERT_TRUE(WindowHarness::pump_until(
      [&] { return gtk_widget_get_mapped(GTK_WIDGET(harness.window())); }, 60s));
  const double mapped = seconds_since(opening);
  ASSERT_TRUE(harness.wait_for_page(60s));
  const double loaded = seconds_since(opening);
  auto js = [&](std::string_view body) {
    auto result = harness.run_js(body, kWait);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  };
  const json paint =
      js("const p = performance.getEntriesByType('paint').find(e => e.name === "
         "'first-contentful-paint'); return p ? p.startTime : null;");
  std::printf(
      "[ FIGURE   ] start-up: window mapped (dark background) %.0f ms, page loaded %.0f ms, first "
      "contentful paint %s ms after the page's start\n",
      mapped * 1000, loaded * 1000,
      paint.is_number() ? std::to_string(static_cast<int>(paint.get<double>())).c_str() : "n/a");
  WindowHarness::pump_for(3s);
  print_memory("idle, empty table");

  const auto scanning = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.click_scan());
  const std::string all_count =
      "document.querySelector('.tab[data-tab=\"all\"] .tab__count').textContent";
  ASSERT_TRUE(harness.wait_until_js(all_count + " === " + json(std::to_string(rows)).dump(), kWait))
      << js("return " + all_count + ";").dump();
  std::printf("[ FIGURE   ] %d rows: scan to rows shown %.2f s\n", rows, seconds_since(scanning));
  WindowHarness::pump_for(3s);

  // From the click (or key) to the frame after the change, in the page.
  auto timed = [&](const std::string& action) {
    return js("const t0 = performance.now(); " + action +
              " await new Promise(r => requestAnimationFrame(() => r()));"
              " return performance.now() - t0;")
        .get<double>();
  };
  auto click = [](const std::string& selector) {
    return "document.querySelector(" + json(selector).dump() + ").click();";
  };
  auto type = [](const std::string& text) {
    return "{ const i = document.querySelector('.searchbar__input'); i.value = " +
           json(text).dump() + "; i.dispatchEvent(new Event('input', {bubbles: true})); }";
  };
  const std::string by_name = click("th[data-sort=\"name\"]");
  const std::string by_size = click("th[data-sort=\"sizeBytes\"]");
  const std::string by_date = click("th[data-sort=\"lastModified\"]");
  const std::string header_box = click("thead .checkbox");
  std::printf(
      "[ FIGURE   ] %d rows: sort by name %.0f ms, again %.0f ms, by size %.0f ms, by date %.0f "
      "ms\n",
      rows, timed(by_name), timed(by_name), timed(by_size), timed(by_date));
  const std::string by_use = click("th[data-sort=\"lastUsed\"]");
  std::printf("[ FIGURE   ] %d rows: sort by last used %.0f ms, the other way %.0f ms\n", rows,
              timed(by_use), timed(by_use));
  const std::string unused_toggle = click(".unused-filter__toggle");
  const std::string a_year =
      "{ const s = document.querySelector('.unused-filter__months'); s.value = '12';"
      " s.dispatchEvent(new Event('change', {bubbles: true})); }";
  const double unused_on = timed(unused_toggle);
  const json kept =
      js("const f = document.querySelector('.footer__unused'); return f ? f.textContent : null;");
  const double unused_year = timed(a_year);
  const double unused_off = timed(unused_toggle);
  std::printf(
      "[ FIGURE   ] %d rows: \"Not used for 3 months\" on %.0f ms (footer: %s), 12 months %.0f ms, "
      "off %.0f ms\n",
      rows, unused_on, kept.is_string() ? kept.get<std::string>().c_str() : "?", unused_year,
      unused_off);
  js("{ const s = document.querySelector('.unused-filter__months'); s.value = '3';"
     " s.dispatchEvent(new Event('change', {bubbles: true})); } return null;");
  std::printf("[ FIGURE   ] %d rows: select all %.0f ms, none %.0f ms, all again %.0f ms\n", rows,
              timed(header_box), timed(header_box), timed(header_box));
  std::printf("[ FIGURE   ] %d rows: untick one row after select all %.0f ms\n", rows,
              timed(click("tbody tr .checkbox")));
  std::vector<double> keys;
  std::string each;
  for (const char* text : {"l", "ll", "lla", "llam", "llama", "llama-", "llama-1", "q", "q8", ""}) {
    keys.push_back(timed(type(text)));
    each += " \"" + std::string(text) + "\" " + std::to_string(static_cast<int>(keys.back()));
  }
  std::sort(keys.begin(), keys.end());
  std::printf("[ FIGURE   ] %d rows: filter key stroke median %.0f ms, slowest %.0f ms (ms:%s)\n",
              rows, keys[keys.size() / 2], keys.back(), each.c_str());
  std::printf("[ FIGURE   ] %d rows: tab switch %.0f ms, back to All %.0f ms\n", rows,
              timed(click(".tab[data-tab=\"custom\"]")), timed(click(".tab[data-tab=\"all\"]")));
  // Scrolling: one frame per step of three rows' height, as a wheel notch does.
  const json frames =
      js("const wrap = document.querySelector('.table-wrap'); const out = [];"
         " for (let i = 0; i < 120; i++) { const t0 = performance.now(); wrap.scrollTop += 90;"
         "   await new Promise(r => requestAnimationFrame(() => r()));"
         "   out.push(performance.now() - t0); }"
         " out.sort((a, b) => a - b); return [out[60], out[114], wrap.scrollTop];");
  std::printf("[ FIGURE   ] %d rows: scrolling, frame median %.1f ms, 95th percentile %.1f ms\n",
              rows, frames[0].get<double>(), frames[1].get<double>());
  WindowHarness::pump_for(3s);
  print_memory(("with " + std::to_string(rows) + " rows").c_str());
  WindowHarness::pump_for(20s);
  print_memory(("with " + std::to_string(rows) + " rows, 20 s later").c_str());

  // A small rescan (the folder of models gone) replaces every row: what the
  // window and the web process still hold of the large list afterwards.
  const fs::path models = sandbox.path("models"), away = sandbox.path("models-away");
  fs::rename(models, away);
  ASSERT_TRUE(harness.click_scan());
  ASSERT_TRUE(harness.wait_until_js(all_count + " === '0'", kWait));
  WindowHarness::pump_for(20s);
  print_memory("after a small rescan, 20 s later");
  fs::rename(away, models);

  // Start-up with the large scan kept: from the window made to the window
  // mapped, to the page loaded, and to the window in use (Scan can be
  // clicked and the kept scan's rows are shown).
  ASSERT_TRUE(harness.click_scan());
  ASSERT_TRUE(
      harness.wait_until_js(all_count + " === " + json(std::to_string(rows)).dump(), kWait));
  WindowHarness::pump_for(2s);
  first.reset();
  WindowHarness::pump_for(1s);
  std::vector<double> mapped_ms, loaded_ms, usable_ms;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto again = std::make_unique<WindowHarness>(desktop);
    ASSERT_TRUE(WindowHarness::pump_until(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(again->window())); }, 60s));
    mapped_ms.push_back(seconds_since(start) * 1000);
    ASSERT_TRUE(again->wait_for_page(60s));
    loaded_ms.push_back(seconds_since(start) * 1000);
    ASSERT_TRUE(WindowHarness::pump_until(
        [&] {
          if (!gtk_widget_get_sensitive(GTK_WIDGET(again->app().scan_button()))) return false;
          auto shown = again->run_js("return " + all_count + ";", kWait);
          return shown && *shown == json(std::to_string(rows));
        },
        kWait));
    usable_ms.push_back(seconds_since(start) * 1000);
    // Its own scan, which replaces the kept one in place, ends before the next start.
    WindowHarness::pump_for(10s);
    again.reset();
    WindowHarness::pump_for(1s);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "[ FIGURE   ] start-up with %d rows kept, median of %zu: mapped %.0f ms, page loaded %.0f "
      "ms, in use (Scan enabled, kept rows shown) %.0f ms (in use, each run:",
      rows, usable_ms.size(), median(mapped_ms), median(loaded_ms), median(usable_ms));
  for (double ms : usable_ms) std::printf(" %.0f", ms);
  std::printf(")\n");
}

}  // namespace
}  // namespace corvane::shell

int main(int argc, char** argv) {
  return corvane::shell::test::run_isolated_tests(argc, argv);
}
