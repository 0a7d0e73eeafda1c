#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"
#include "shell/bridge.hpp"
#include "shell/color_scheme.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/signal_connection.hpp"
#include "shell/worker_pool.hpp"

namespace corvane::shell {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Corvane";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 700;
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 500;
// The page's channel for telling the window its state (scanning, the
// loose-files choice, a bulk action running).
inline constexpr const char* kStateChannel = "corvaneState";

// What the page last told the window of its state.
struct PageState {
  bool scanning = false;
  bool include_loose = false;
  bool working = false;
};

// The application: the default window icon, the command context (the given desktop and the trusted
// move destinations), the worker pool, and the main window whose web view
// shows the embedded page with the command bridge. GTK must be initialised
// and everything here is used on the GTK thread.
class App {
 public:
  explicit App(Desktop& desktop);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the window labelled "main", shows it and starts loading the page.
  void open_main_window();

  // The window with this label, or null (before it opens and once closed).
  GtkWindow* window(std::string_view label) const;
  GtkWindow* main_window() const { return window(kMainWindowLabel); }
  WebKitWebView* web_view() const { return view_; }

  // A later start of the program: restores and focuses the main window.
  void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);

  // Called once the main window has been closed.
  void set_on_closed(std::function<void()> closed) { on_closed_ = std::move(closed); }
  // Asks the user the question of closing while files change; true for yes.
  // The window shows a dialog; tests answer in its place.
  void set_stop_asker(std::function<bool(const std::string& question)> ask) {
    ask_to_stop_ = std::move(ask);
  }
  // Called with the address of every navigation or new window refused.
  void set_on_navigation_refused(std::function<void(const std::string&)> refused) {
    on_refused_ = std::move(refused);
  }

  // The header bar and what it holds (for tests; null while no window).
  GtkHeaderBar* header_bar() const { return header_bar_; }
  GtkButton* scan_button() const { return scan_button_; }
  GtkSwitch* loose_switch() const { return loose_switch_; }
  GtkMenuButton* menu_button() const { return menu_button_; }
  // The window's actions, those of the main menu among them ("win" group).
  GActionGroup* window_actions() const { return G_ACTION_GROUP(actions_.get()); }
  // The keyboard shortcuts window and About Corvane while they are open.
  GtkWindow* shortcuts_window() const { return shortcuts_window_; }
  GtkWindow* about_dialog() const { return about_dialog_; }
  void show_shortcuts();
  void show_about();

  ColorScheme color_scheme() const { return scheme_->current(); }
  const PageState& page_state() const { return page_state_; }

  CommandContext& command_context() { return session_.context(); }
  // The page's requests under way, which the close guard asks about.
  RunningWork& running_work() { return bridge_->running(); }
  // How often the web view's own context menu was kept from opening.
  int context_menus_refused() const { return context_menus_refused_; }
  const std::string& invocation_key() const { return bridge_->invocation_key(); }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer);
  static void on_window_destroyed(GtkWidget*, gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer);
  static gboolean on_state_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                   gpointer);
  static void on_scan_clicked(GtkButton*, gpointer);
  static void on_switch_active(GObject*, GParamSpec*, gpointer);
  bool ask_to_stop(const std::string& question);
  GtkWidget* build_header_bar();
  void add_window_actions(GtkWidget* window);
  void set_scheme_script(ColorScheme scheme);
  void apply_scheme(ColorScheme scheme);
  void apply_page_state(const PageState& state);
  // Runs a call of window.corvaneShell in the page, when the page has it.
  void call_page(const std::string& call);
  void refuse(WebKitPolicyDecision* decision, const char* uri);

  // GTK owns a toplevel until it is destroyed: dropping this destroys it.
  struct DestroyWidget {
    void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
  };

  CommandSession session_;
  GPtr<WebKitWebContext> web_context_;
  GPtr<WebKitUserContentManager> content_;
  std::unique_ptr<ColorSchemeMonitor> scheme_;
  GPtr<WebKitUserScript> scheme_script_;
  GPtr<GtkCssProvider> window_style_;
  GPtr<GSimpleActionGroup> actions_;
  PageState page_state_;
  bool showing_state_ = false;  // the switch is being set from the page's state
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<CloseGuard> close_guard_;
  std::function<bool(const std::string&)> ask_to_stop_;
  std::unique_ptr<GtkWidget, DestroyWidget> window_;
  WebKitWebView* view_ = nullptr;       // inside window_, gone with it
  GtkHeaderBar* header_bar_ = nullptr;  // these too
  GtkButton* scan_button_ = nullptr;
  GtkSwitch* loose_switch_ = nullptr;
  GtkMenuButton* menu_button_ = nullptr;
  // Transient windows of window_, destroyed with it (weak pointers).
  GtkWindow* shortcuts_window_ = nullptr;
  GtkWindow* about_dialog_ = nullptr;
  // After the window, so they are undone before it is destroyed: closing the
  // app is not the user closing the window.
  SignalConnection download_started_;
  SignalConnection window_destroyed_;
  SignalConnection delete_event_;
  SignalConnection decide_policy_;
  SignalConnection script_dialog_;
  SignalConnection permission_request_;
  SignalConnection context_menu_;
  SignalConnection key_press_;
  SignalConnection state_message_;
  SignalConnection scan_clicked_;
  SignalConnection switch_active_;
  int context_menus_refused_ = 0;
  std::function<void()> on_closed_;
  std::function<void(const std::string&)> on_refused_;
  // Last, so it is joined first: running commands still use the members above.
  WorkerPool workers_;
};

// The program: single instance, GTK, the main window, the event loop. Ends
// the process with the loop's exit status.
[[noreturn]] void run(int argc, char** argv);

}  // namespace corvane::shell
