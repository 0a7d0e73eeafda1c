#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/desktop.hpp"
#include "shell/app.hpp"
#include "shell/signal_connection.hpp"

namespace corvane::shell::test {

using namespace std::chrono_literals;

// Runs `body` as the body of an async function in the view's page (so it may
// `await`), and answers its return value as JSON (undefined gives null). A
// thrown exception or a rejected promise gives the error's text.
std::expected<nlohmann::json, std::string> run_js_in(WebKitWebView* view, std::string_view body,
                                                     std::chrono::milliseconds limit = 20s);

// The real main window with the embedded page, on the test's display, with
// the given desktop behind the commands. HOME and the XDG folders should
// already point into a sandbox (corvane::test::Sandbox). Everything runs on
// the test's thread, which pumps the GTK main loop while it waits.
class WindowHarness {
 public:
  // Opens the window and starts loading the page. GTK must be initialised
  // (see display_available()).
  explicit WindowHarness(Desktop& desktop);
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  App& app() { return *app_; }
  GtkWindow* window() const { return app_->main_window(); }
  WebKitWebView* view() const { return app_->web_view(); }

  // Waits until the page has finished loading; false on failure or timeout.
  bool wait_for_page(std::chrono::milliseconds limit = 30s);

  // Runs `body` as the body of an async function in the page (so it may
  // `await`), and answers its return value as JSON (undefined gives null).
  // A thrown exception or a rejected promise gives the error's text.
  std::expected<nlohmann::json, std::string> run_js(std::string_view body,
                                                    std::chrono::milliseconds limit = 20s);

  // Calls a command through the page's bridge, as the front end does: its
  // result, or the error text it was rejected with.
  std::expected<nlohmann::json, std::string> invoke(
      const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Waits until the JavaScript expression is truthy in the page.
  bool wait_until_js(std::string_view expression, std::chrono::milliseconds limit = 20s);

  // Clicks like a user (trusted events) at a point of the web view, in CSS
  // pixels from its top left corner.
  void click_at(double x, double y, GdkModifierType modifiers = GdkModifierType(0),
                guint button = 1);
  // Clicks the middle of the first element matching the CSS selector; false
  // when there is none.
  bool click_element(std::string_view selector, GdkModifierType modifiers = GdkModifierType(0));

  // Starts a scan as the user does: with the header bar's Scan button, or
  // with the page's own while the page does not take the header bar's calls
  // (window.corvaneShell); false when the button cannot be clicked.
  bool click_scan();
  // Flips the loose-files switch the same way.
  bool click_loose_switch();

  // Presses and releases a key on the main window, as the keyboard does.
  void press_key(guint keyval, GdkModifierType modifiers = GdkModifierType(0));

  // Writes what the web view shows as a PNG file.
  std::expected<void, std::string> snapshot_png(const std::filesystem::path& file,
                                                std::chrono::milliseconds limit = 20s);

  // Addresses of the navigations and new windows the view refused so far.
  const std::vector<std::string>& refused_navigations() const { return refused_; }

  // Turns the GTK main loop until `done` holds or the limit passes.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
  // Turns the main loop for a while (lets pending events run).
  static void pump_for(std::chrono::milliseconds duration);

 private:
  std::unique_ptr<App> app_;
  std::vector<std::string> refused_;
  bool loaded_ = false;
  bool load_failed_ = false;
  SignalConnection load_changed_;
  SignalConnection load_failed_signal_;
};

}  // namespace corvane::shell::test
