#include "shell/app.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/product.hpp"
#include "shell/gtk_desktop.hpp"
#include "shell/icon.hpp"
#include "shell/page_scheme.hpp"
#include "shell/single_instance.hpp"
#include "shell/z85.hpp"

namespace corvane::shell {

namespace {

// The page's background (#0f0f0f), shown by the window and the web view
// before the page paints its first frame, so no light frame flashes by.
constexpr GdkRGBA kPageBackground = {15 / 255.0, 15 / 255.0, 15 / 255.0, 1.0};
constexpr const char* kWindowStyle = "window#main { background-color: #0f0f0f; }";

// Settings for a page that is a local application, not a web site: none of
// the features it does not use, nothing kept for going back or forward, and
// the inspector only in builds for developers.
GPtr<WebKitSettings> app_view_settings() {
  GPtr<WebKitSettings> settings(webkit_settings_new());
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_webgl(settings.get(), FALSE);
  webkit_settings_set_enable_media(settings.get(), FALSE);
  webkit_settings_set_enable_media_stream(settings.get(), FALSE);
  webkit_settings_set_enable_mediasource(settings.get(), FALSE);
  webkit_settings_set_enable_webaudio(settings.get(), FALSE);
  webkit_settings_set_enable_encrypted_media(settings.get(), FALSE);
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  webkit_settings_set_enable_html5_database(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings.get(), FALSE);
  // The page draws little at a time (the table draws only the rows in
  // sight), which needs no compositing; without it the web process keeps no
  // GL buffers, about 90 MB less.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace

App::App(Desktop& desktop)
    : session_(desktop),
      // Nothing of the page is kept on disk: no cache, no storage, no cookies.
      web_context_(webkit_web_context_new_ephemeral()),
      content_(webkit_user_content_manager_new()) {
  gtk_window_set_default_icon(app_icon().get());
  // One page from memory: no cache worth keeping for other pages.
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(web_context_.get());
  download_started_ = SignalConnection(web_context_.get(), "download-started",
                                       G_CALLBACK(on_download_started), nullptr);
  bridge_ =
      std::make_unique<Bridge>(content_.get(), session_.context(), workers_, new_invocation_key());
  close_guard_ = std::make_unique<CloseGuard>(bridge_->running());
  // Once the user chose to stop, the window goes as the last request that
  // changes files ends.
  bridge_->set_on_request_ended([this] {
    if (close_guard_->request_ended() == CloseGuard::Step::Close && window_)
      gtk_window_close(GTK_WINDOW(window_.get()));
  });
}

App::~App() = default;

void App::open_main_window() {
  if (window_) return;
  GPtr<WebKitSettings> settings = app_view_settings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content_.get(), "settings",
                                       settings.get(), nullptr));
  webkit_web_view_set_background_color(view_, &kPageBackground);
  bridge_->set_view(view_);
  decide_policy_ = SignalConnection(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  context_menu_ = SignalConnection(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  script_dialog_ = SignalConnection(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  permission_request_ =
      SignalConnection(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  // The web view is the inner area; its minimum becomes the window's.
  gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWindowWidth, kMinWindowHeight);

  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* window = window_.get();
  gtk_widget_set_name(window, kMainWindowLabel);
  GPtr<GtkCssProvider> style(gtk_css_provider_new());
  if (gtk_css_provider_load_from_data(style.get(), kWindowStyle, -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(style.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  window_destroyed_ = SignalConnection(window, "destroy", G_CALLBACK(on_window_destroyed), this);
  delete_event_ = SignalConnection(window, "delete-event", G_CALLBACK(on_delete_event), this);

  webkit_web_view_load_uri(view_, kPageUri);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

GtkWindow* App::window(std::string_view label) const {
  if (!window_ || label != kMainWindowLabel) return nullptr;
  return GTK_WINDOW(window_.get());
}

void App::on_second_instance(const std::vector<std::string>&, const std::string&) {
  GtkWindow* main = main_window();
  if (!main) return;
  gtk_window_deiconify(main);
  // A window whose restore is still under way is left to the desktop, which
  // activates a window it restores.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
  const bool minimised = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
  if (gtk_widget_get_visible(GTK_WIDGET(main)) && !minimised) gtk_window_present(main);
}

void App::refuse(WebKitPolicyDecision* decision, const char* uri) {
  webkit_policy_decision_ignore(decision);
  if (on_refused_) on_refused_(uri ? uri : "");
}

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer self) {
  auto* app = static_cast<App*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The bridge must only ever be reachable from our own page: the view
      // never leaves the app's origin. Outside links go through open_external.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!is_page_uri(uri)) {
        app->refuse(decision, uri);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      app->refuse(decision,
                  webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      return TRUE;
    }
    default: return FALSE;
  }
}

gboolean App::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // The page has no dialogs: alert shows nothing, confirm answers false.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default: break;
  }
  return TRUE;
}

gboolean App::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                              WebKitHitTestResult* hit, gpointer self) {
  auto* app = static_cast<App*>(self);
  // The browser's menu (Back, Reload…) has no place in the window; rows
  // open the page's own menu. A text field keeps its editing menu.
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  if (!editable) ++app->context_menus_refused_;
  return editable ? FALSE : TRUE;
}

gboolean App::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void App::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void App::on_window_destroyed(GtkWidget*, gpointer self) {
  auto* app = static_cast<App*>(self);
  // GTK is destroying it already.
  (void)app->window_.release();
  app->bridge_->set_view(nullptr);
  app->view_ = nullptr;
  if (app->on_closed_) app->on_closed_();
}

bool App::ask_to_stop(const std::string& question) {
  if (ask_to_stop_) return ask_to_stop_(question);
  GtkWidget* dialog = gtk_message_dialog_new(
      main_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", question.c_str());
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_YES;
}

// Closing while files change would end the process in the middle of a move
// or a link: the user is asked first, and on yes the window stays until the
// requests have stopped after their current item.
gboolean App::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  CloseGuard& guard = *app->close_guard_;
  CloseGuard::Step step = guard.close_requested();
  if (step == CloseGuard::Step::Ask) step = guard.answered(app->ask_to_stop(guard.question()));
  return step == CloseGuard::Step::Close ? FALSE : TRUE;
}

namespace {

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Background commands may still be running on workers; no static object
  // may be destroyed under them, so the process ends here without unwinding.
  ::_exit(status);
}

App* g_app = nullptr;

}  // namespace

void run(int argc, char** argv) {
  g_set_prgname(product::kIdentifier);
  g_set_application_name(product::kName);

  std::vector<std::string> args(argv, argv + argc);
  const std::string cwd = text_of(GText(g_get_current_dir()));

  // First of all, so that a second start gives up before anything else starts.
  static SingleInstance instance(product::kIdentifier,
                                 [](const std::vector<std::string>& argv, const std::string& cwd) {
                                   if (g_app) g_app->on_second_instance(argv, cwd);
                                 });
  switch (instance.claim(args, cwd)) {
    case SingleInstance::Role::HandedOver: finish(0);
    case SingleInstance::Role::Failed:
      std::fprintf(stderr, "%s is already running but did not answer: %s\n", product::kName,
                   instance.failure().c_str());
      finish(1);
    case SingleInstance::Role::Primary:
    case SingleInstance::Role::Alone: break;
  }

  // The program takes no options, so GTK is not shown the arguments.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "%s could not start: running the application failed: no display could be "
                 "opened (DISPLAY or WAYLAND_DISPLAY must name a running one)\n",
                 product::kName);
    finish(1);
  }
  // Docks and task bars match windows to the installed desktop entry by the
  // identifier: the Wayland application id and the X11 WM_CLASS instance
  // come from the program name; the WM_CLASS class, which GDK sets to the
  // capitalised program name while it initialises, is set here, after that.
  gdk_set_program_class(product::kIdentifier);
  auto* desktop = new GtkDesktop();
  g_app = new App(*desktop);
  desktop->set_parent_window([] { return g_app->main_window(); });
  g_app->set_on_closed([] { gtk_main_quit(); });
  g_app->open_main_window();
  gtk_main();
  finish(0);
}

}  // namespace corvane::shell
