/*
 * Drives the real main window from the test's own thread. Every wait turns the default GLib main
 * context through pump_until, so WebKit's async callbacks, GTK signals and injected input are all
 * handled on that thread. The constructor opens the window and sets flags from the load signals,
 * which wait_for_page polls. Page scripts go through run_js_in, which parks the result in a shared
 * Pending until its callback marks it done. Clicks and key presses are built as GDK events and
 * handed to gtk_main_do_event, with a short pump after each one.
 */
#include "support/window_harness.hpp"

#include <cairo.h>

namespace corvane::shell::test {

namespace {

// The async callback fills this slot, and pump_until polls done. Because it is held by shared_ptr,
// a callback that arrives after a timeout still writes into live state.
template <class T>
struct Pending {
  bool done = false;
  T result;
};

}  // namespace

WindowHarness::WindowHarness(Desktop& desktop) : app_(std::make_unique<App>(desktop)) {
  app_->set_on_navigation_refused([this](const std::string& uri) { refused_.push_back(uri); });
  app_->open_main_window();
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. Only
  // the finished event counts as loaded.
  load_changed_ = SignalConnection(
      view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowHarness*>(self)->loaded_ = true;
      }),
      this);
  load_failed_signal_ = SignalConnection(
      view(), "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) -> gboolean {
        static_cast<WindowHarness*>(self)->load_failed_ = true;
        // Returning FALSE lets the view's other load-failed handlers still run.
        return FALSE;
      }),
      this);
}

WindowHarness::~WindowHarness() {
  // The handlers point at this harness, so they are cut off before the window's teardown can emit
  // signals.
  load_changed_.disconnect();
  load_failed_signal_.disconnect();
  app_.reset();
  // Let the window's teardown run before the next test opens one.
  pump_for(50ms);
}

bool WindowHarness::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // This iteration does not block; when nothing was dispatched it sleeps 2 ms instead of
    // spinning. The deadline is checked only between iterations, so one long dispatch can overrun
    // it.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void WindowHarness::pump_for(std::chrono::milliseconds duration) {
  // The predicate is never true, so this always runs for the full duration.
  pump_until([] { return false; }, duration);
}

bool WindowHarness::wait_for_page(std::chrono::milliseconds limit) {
  // A failure also ends the wait early, and it makes the result false even when loaded_ is set as
  // well.
  return pump_until([this] { return loaded_ || load_failed_; }, limit) && !load_failed_;
}

std::expected<nlohmann::json, std::string> run_js_in(WebKitWebView* view, std::string_view body,
                                                     std::chrono::milliseconds limit) {
  using Result = std::expected<nlohmann::json, std::string>;
  // A heap copy of the shared_ptr travels as user data, and the callback's unique_ptr deletes it.
  // If the wait times out, the Pending outlives this call until the callback runs.
  auto pending = std::make_shared<Pending<Result>>();
  const std::string code(body);
  webkit_web_view_call_async_javascript_function(
      view, code.c_str(), static_cast<gssize>(code.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending<Result>>> held(
            static_cast<std::shared_ptr<Pending<Result>>*>(data));
        auto& state = **held;
        GErrorPtr error;
        GPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        if (!value) {
          state.result = std::unexpected(message_of(error, "JavaScript failed"));
        } else {
          GText json(jsc_value_to_json(value.get(), 0));
          // Parsing with exceptions off turns invalid JSON into a discarded value instead of
          // throwing. A null text from jsc_value_to_json becomes JSON null.
          state.result =
              json ? nlohmann::json::parse(json.get(), nullptr, false) : nlohmann::json(nullptr);
        }
        state.done = true;
      },
      new std::shared_ptr<Pending<Result>>(pending));
  if (!WindowHarness::pump_until([&] { return pending->done; }, limit))
    return std::unexpected("JavaScript did not finish in time");
  return pending->result;
}

std::expected<nlohmann::json, std::string> WindowHarness::run_js(std::string_view body,
                                                                 std::chrono::milliseconds limit) {
  return run_js_in(view(), body, limit);
}

std::expected<nlohmann::json, std::string> WindowHarness::invoke(const std::string& command,
                                                                 const nlohmann::json& args) {
  // The try/catch runs inside the page, so a rejected command comes back as {ok: false} with the
  // error's message string, or String(e) otherwise. That branch therefore always carries a string
  // for get<std::string> below.
  auto outcome = run_js("try { return {ok: true, value: await window.__corvaneInvoke(" +
                        nlohmann::json(command).dump() + ", " + args.dump() +
                        ")}; } catch (e) { return {ok: false, value: e && typeof e === 'object'"
                        " && typeof e.message === 'string' ? e.message : String(e)}; }");
  if (!outcome) return std::unexpected("JavaScript failed: " + outcome.error());
  if ((*outcome)["ok"] == true) return (*outcome)["value"];
  return std::unexpected((*outcome)["value"].get<std::string>());
}

bool WindowHarness::wait_until_js(std::string_view expression, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The !! reduces any truthy value to true, which is the only result that ends the wait.
  const std::string body = "return !!(" + std::string(expression) + ");";
  while (std::chrono::steady_clock::now() < deadline) {
    // Each evaluation may use the whole limit, so a slow evaluation near the deadline can stretch
    // the total wait to almost twice the limit.
    auto value = run_js(body, limit);
    if (value && *value == true) return true;
    pump_for(20ms);
  }
  return false;
}

void WindowHarness::click_at(double x, double y, GdkModifierType modifiers, guint button) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view()));
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(surface, &origin_x, &origin_y);
  // Motion and button events share these fields under the same names.
  auto place = [&](auto& fields) {
    // Referenced because gdk_event_free releases the event's window.
    fields.window = GDK_WINDOW(g_object_ref(surface));
    fields.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    fields.x = x;
    fields.y = y;
    // Root coordinates are the view's screen origin plus the point; for example, an origin of
    // (100, 50) and x = 10 give x_root = 110.
    fields.x_root = origin_x + x;
    fields.y_root = origin_y + y;
    fields.state = modifiers;
  };
  // Motion comes first so the pointer is over the target before the press. The 20 ms pump after
  // each event lets it be handled before the next one.
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      place(event->motion);
    } else {
      place(event->button);
      event->button.button = button;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump_for(20ms);
  }
}

bool WindowHarness::click_element(std::string_view selector, GdkModifierType modifiers) {
  auto box = run_js(
      "const e = document.querySelector(" + nlohmann::json(std::string(selector)).dump() +
      "); if (!e) return null; e.scrollIntoView({block: 'center'});"
      " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!box || !box->is_array()) return false;
  // Lets the scroll settle before the click lands at the measured point.
  pump_for(50ms);
  click_at((*box)[0].get<double>(), (*box)[1].get<double>(), modifiers);
  return true;
}

namespace {

// Activates a header bar widget the way a click on it ends: nothing for one
// the user cannot click.
bool activate(GtkWidget* widget) {
  if (!widget || !gtk_widget_is_visible(widget) || !gtk_widget_is_sensitive(widget)) return false;
  gtk_widget_activate(widget);
  WindowHarness::pump_for(20ms);
  return true;
}

}  // namespace

bool WindowHarness::click_scan() {
  // If the script fails, the result is not true, so the page's own button is clicked instead.
  auto takes_calls = run_js("return !!window.corvaneShell;");
  if (takes_calls && *takes_calls == true) return activate(GTK_WIDGET(app_->scan_button()));
  return click_element(".topbar__scan-btn");
}

bool WindowHarness::click_loose_switch() {
  auto takes_calls = run_js("return !!window.corvaneShell;");
  if (takes_calls && *takes_calls == true) return activate(GTK_WIDGET(app_->loose_switch()));
  return click_element(".topbar__toggle .toggle");
}

void WindowHarness::press_key(guint keyval, GdkModifierType modifiers) {
  GtkWidget* toplevel = GTK_WIDGET(window());
  GdkWindow* surface = gtk_widget_get_window(toplevel);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  guint16 keycode = 0;
  // Uses the first keymap entry's keycode, which stays 0 when the keyval maps to no key.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                        &n_keys) &&
      n_keys > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.send_event = FALSE;
    event->key.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    event->key.length = 0;
    // Duplicated because gdk_event_free frees the event's string.
    event->key.string = g_strdup("");
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump_for(20ms);
  }
}

std::expected<void, std::string> WindowHarness::snapshot_png(const std::filesystem::path& file,
                                                             std::chrono::milliseconds limit) {
  using Result = std::expected<cairo_surface_t*, std::string>;
  // Follows the same Pending and heap shared_ptr handoff as run_js_in, here carrying the cairo
  // surface.
  auto pending = std::make_shared<Pending<Result>>();
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending<Result>>> held(
            static_cast<std::shared_ptr<Pending<Result>>*>(data));
        auto& state = **held;
        GErrorPtr error;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        if (surface)
          state.result = surface;
        else
          state.result = std::unexpected(message_of(error, "No snapshot"));
        state.done = true;
      },
      new std::shared_ptr<Pending<Result>>(pending));
  if (!pump_until([&] { return pending->done; }, limit))
    return std::unexpected("No snapshot in time");
  if (!pending->result) return std::unexpected(pending->result.error());
  cairo_surface_t* surface = *pending->result;
  cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
  // The surface from the snapshot is released once it has been written, whether or not writing
  // succeeded.
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return {};
}

}  // namespace corvane::shell::test
