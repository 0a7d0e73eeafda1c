// The bridge's replies with a runner the test controls: whatever becomes of a
// background task (answered, dropped, run twice), the reply is let go of once.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "commands/session.hpp"
#include "shell/bridge.hpp"
#include "shell/page_scheme.hpp"
#include "support/fake_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::WindowHarness;

// Keeps the tasks it is handed; the test decides what becomes of them.
class HeldTasks : public BackgroundRunner {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::vector<std::function<void()>> tasks;
};

// The embedded page in a web view of its own, bridged to a HeldTasks runner.
class BridgeReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    desktop_ = new FakeDesktop();
    session_ = new CommandSession(*desktop_);
    runner_ = new HeldTasks();
    context_ = new GPtr<WebKitWebContext>(webkit_web_context_new_ephemeral());
    register_app_scheme(context_->get());
    content_ = new GPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    bridge_ = new Bridge(content_->get(), session_->context(), *runner_, std::string(40, 'k'));
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_->get(),
                                         "user-content-manager", content_->get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    bridge_->set_view(view_);
    gtk_widget_show_all(window_);
    // A page of the app's origin that starts no commands of its own, so every
    // task the runner holds is the test's.
    static bool loaded = false;
    SignalConnection load_changed(view_, "load-changed",
                                  G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                                    if (event == WEBKIT_LOAD_FINISHED) loaded = true;
                                  }),
                                  nullptr);
    webkit_web_view_load_html(view_, "<!doctype html><title>bridge</title>",
                              "app://localhost/bridge-test");
    page_loaded_ = WindowHarness::pump_until([] { return loaded; });
  }
  static void TearDownTestSuite() {
    if (window_) gtk_widget_destroy(window_);
    delete bridge_;
    delete content_;
    delete context_;
    delete runner_;
    delete session_;
    delete desktop_;
    delete sandbox_;
    window_ = nullptr;
    WindowHarness::pump_for(std::chrono::milliseconds(50));
  }
  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    ASSERT_TRUE(page_loaded_) << "the embedded page did not load";
    ASSERT_EQ(run("return typeof window.__corvaneInvoke;"), "function");
    runner_->tasks.clear();
    ASSERT_TRUE(WindowHarness::pump_until([] { return bridge_replies_held() == 0; }));
  }

  static json run(std::string_view body) {
    auto result = test::run_js_in(view_, body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }
  // Starts a command from the page; its outcome lands in window.__outcome.
  static void start(const std::string& command) {
    run("window.__outcome = null; window.__corvaneInvoke(" + json(command).dump() +
        ", {}).then((v) => { window.__outcome = {ok: true, value: v}; },"
        " (e) => { window.__outcome = {ok: false, value: String(e)}; }); return null;");
  }
  static json outcome() {
    EXPECT_TRUE(
        WindowHarness::pump_until([] { return run("return window.__outcome;") != nullptr; }));
    return run("return window.__outcome;");
  }
  static bool task_arrives() {
    return WindowHarness::pump_until([] { return runner_->tasks.size() == 1; });
  }

  static inline corvane::test::Sandbox* sandbox_ = nullptr;
  static inline FakeDesktop* desktop_ = nullptr;
  static inline CommandSession* session_ = nullptr;
  static inline HeldTasks* runner_ = nullptr;
  static inline GPtr<WebKitWebContext>* context_ = nullptr;
  static inline GPtr<WebKitUserContentManager>* content_ = nullptr;
  static inline Bridge* bridge_ = nullptr;
  static inline GtkWidget* window_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
  static inline bool page_loaded_ = false;
};

TEST_F(BridgeReplies, AnsweredTaskLetsGoOfTheReply) {
  desktop_->set_fetch_answer(R"({"version":"2.0.0"})");
  start("check_update");
  ASSERT_TRUE(task_arrives());
  EXPECT_EQ(bridge_replies_held(), 1u);
  runner_->tasks[0]();
  EXPECT_EQ(outcome(), (json{{"ok", true}, {"value", {{"version", "2.0.0"}}}}));
  runner_->tasks.clear();
  EXPECT_TRUE(WindowHarness::pump_until([] { return bridge_replies_held() == 0; }));
}

TEST_F(BridgeReplies, DroppedTaskLetsGoOfTheReplyAndThePageHearsOfIt) {
  start("check_update");
  ASSERT_TRUE(task_arrives());
  EXPECT_EQ(bridge_replies_held(), 1u);
  runner_->tasks.clear();
  EXPECT_TRUE(WindowHarness::pump_until([] { return bridge_replies_held() == 0; }));
  // WebKit answers a reply let go of unanswered with an empty value, which
  // the page's call does not take for an answer.
  EXPECT_EQ(outcome()["ok"], false);
}

TEST_F(BridgeReplies, TaskRunTwiceAnswersOnceAndLetsGoOnce) {
  desktop_->set_fetch_answer(R"({"version":"3.0.0"})");
  start("check_update");
  ASSERT_TRUE(task_arrives());
  auto copy = runner_->tasks[0];
  runner_->tasks[0]();
  copy();
  runner_->tasks.clear();
  EXPECT_EQ(outcome(), (json{{"ok", true}, {"value", {{"version", "3.0.0"}}}}));
  EXPECT_TRUE(WindowHarness::pump_until([] { return bridge_replies_held() == 0; }));
  copy = nullptr;
  EXPECT_EQ(bridge_replies_held(), 0u);
  // The page still talks to the bridge as before.
  start("platform_name");
  EXPECT_EQ(outcome(), (json{{"ok", true}, {"value", "linux"}}));
}

TEST_F(BridgeReplies, ProgressReachesThePageAndCancelStopsTheCommand) {
  json ids = json::array();
  for (int i = 0; i < 100; ++i) ids.push_back("gone-" + std::to_string(i));
  run("window.__outcome = null; window.__reports = [];"
      " const call = window.__corvaneInvoke('delete_many_permanently', {entryIds: " +
      ids.dump() +
      "},"
      "   (done, total) => window.__reports.push([done, total]));"
      " call.then((v) => { window.__outcome = {ok: true, value: v}; },"
      "   (e) => { window.__outcome = {ok: false, value: String(e)}; });"
      " window.__call = call; return typeof call.cancel;");
  ASSERT_TRUE(task_arrives());
  // Asked to stop before it starts: it still does its first group, then stops.
  run("await window.__call.cancel(); return null;");
  WindowHarness::pump_for(std::chrono::milliseconds(100));
  runner_->tasks[0]();
  runner_->tasks.clear();
  json answer = outcome();
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["done"].size() + answer["value"]["failed"].size(), 5u);
  EXPECT_TRUE(
      WindowHarness::pump_until([] { return run("return window.__reports.length;") == 2; }));
  EXPECT_EQ(run("return window.__reports;"), json::parse("[[0,100],[5,100]]"));
  EXPECT_TRUE(WindowHarness::pump_until([] { return bridge_replies_held() == 0; }));
}

TEST_F(BridgeReplies, ACallWithoutProgressHasNoCancel) {
  EXPECT_EQ(run("return typeof window.__corvaneInvoke('platform_name', {}).cancel;"), "undefined");
}

}  // namespace
}  // namespace corvane::shell
