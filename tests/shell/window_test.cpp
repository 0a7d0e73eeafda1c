#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/page_scheme.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_portal.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::WindowHarness;

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  // Flushing first sends output already buffered to the real standard error. Saving descriptor 2
  // lets restore put it back. Pointing descriptor 2 at the temporary file catches both stdio and
  // direct writes from anywhere in the process.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so all buffered text is in the file. A second call reads the
  // whole file again from the start.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so the destructor after text() does nothing and the saved
    // descriptor is closed only once.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Counts this process's visible GTK top-levels. Only the list itself is freed, since its windows
// are not referenced by it. Tests compare the count before and after an action.
int visible_toplevels() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++count;
  g_list_free(toplevels);
  return count;
}

// One window for the whole suite: starting the web processes is the slow part.
class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display nothing is built, and the display check in SetUp stops each test.
    if (!test::display_available()) return;
    sandbox_ = new corvane::test::Sandbox();
    desktop_ = new FakeDesktop();
    // The harness takes the fake desktop by reference, so the desktop is built first.
    harness_ = new WindowHarness(*desktop_);
    // Recorded once, so every test can report a page that did not load.
    page_loaded_ = harness_->wait_for_page();
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, since the harness refers to the desktop.
    delete harness_;
    delete desktop_;
    delete sandbox_;
    harness_ = nullptr;
  }
  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    ASSERT_TRUE(page_loaded_) << "the embedded page did not load";
  }

  static json js(std::string_view body) {
    auto result = harness_->run_js(body);
    // A failed script is a non-fatal failure with its error text; the null json returned then
    // fails the caller's own comparisons.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json();
  }
  // Resolves to {ok, value} so a rejection can be inspected.
  static json invoke(const std::string& command, const json& args) {
    // The command and args are inserted as JSON literals, so quotes in them cannot end the string.
    // undefined cannot travel as JSON, so it comes back as the string 'undefined': a command that
    // returns nothing gives {ok: true, value: "undefined"}.
    return js("try { const v = await window.__corvaneInvoke(" + json(command).dump() + ", " +
              args.dump() + "); return {ok: true, value: v === undefined ? 'undefined' : v}; }" +
              " catch (e) { return {ok: false, type: typeof e, value: e}; }");
  }

  // A link laid over the page, for a real (trusted) click.
  static void add_link(const std::string& href, bool blank) {
    // Removing any earlier test-link first leaves only one element with that id.
    std::string script =
        "document.getElementById('test-link')?.remove();"
        " const a = document.createElement('a'); a.id = 'test-link'; a.textContent = 'link';"
        " a.href = " +
        json(href).dump() + ";";
    if (blank) script += " a.target = '_blank';";
    // Fixed at the top-left corner, 300 by 200, with the largest z-index, so click_element lands
    // on the link above everything else.
    script +=
        " a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;display:block;"
        "z-index:2147483647;background:#fff'; document.body.appendChild(a); return null;";
    js(script);
  }

  static inline corvane::test::Sandbox* sandbox_ = nullptr;
  static inline FakeDesktop* desktop_ = nullptr;
  static inline WindowHarness* harness_ = nullptr;
  static inline bool page_loaded_ = false;
};

TEST_F(MainWindow, OpensAsConfigured) {
  GtkWindow* window = harness_->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(harness_->app().window("main"), window);
  EXPECT_EQ(harness_->app().window("other"), nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Corvane");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  // These are the configured size, 1100 by 700.
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 700);
  // The real size arrives asynchronously from the display, so the loop is pumped until it matches;
  // a failure prints the last size seen.
  ASSERT_TRUE(WindowHarness::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1100 && height == 700;
  })) << width
      << "x" << height;
  // The smallest the window can be made. The toolkit's size of a window
  // leaves out its header bar and the borders drawn around it.
  gtk_window_resize(window, 200, 200);
  // 200 by 200 is below the minimum. The wait ends once the window has shrunk at all, and the
  // extra 100 ms lets it settle at its final size.
  WindowHarness::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width < 1100 && height < 700;
  });
  WindowHarness::pump_for(std::chrono::milliseconds(100));
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 500);
  // Restoring 1100 by 700 matters to later tests, such as SnapshotOfThePage, that expect that
  // size.
  gtk_window_resize(window, 1100, 700);
  EXPECT_TRUE(WindowHarness::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1100 && height == 700;
  }));
}

// The view is set up as a local application's: no features the page does not
// use, nothing kept for going back, no inspector outside builds for developers.
TEST_F(MainWindow, WebViewIsSetUpForALocalApp) {
  WebKitSettings* settings = webkit_web_view_get_settings(harness_->view());
  EXPECT_FALSE(webkit_settings_get_enable_webgl(settings));
  EXPECT_FALSE(webkit_settings_get_enable_media(settings));
  EXPECT_FALSE(webkit_settings_get_enable_webaudio(settings));
  EXPECT_FALSE(webkit_settings_get_enable_page_cache(settings));
  EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
#endif
  WebKitWebContext* context = webkit_web_view_get_context(harness_->view());
  EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  EXPECT_TRUE(webkit_web_context_is_ephemeral(context));
}

TEST_F(MainWindow, DefaultIconIsTheBuiltInImage) {
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  // 32 × 32 pixels × 4 bytes (RGB and alpha) = 4096 bytes.
  EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
  g_list_free(icons);
}

TEST_F(MainWindow, PageComesFromTheEmbeddedAssets) {
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->view()), "app://localhost/");
  EXPECT_EQ(js("return location.origin;"), "app://localhost");
  // Fetching '/' must give exactly the bytes of the embedded index.html.
  EXPECT_EQ(js("return await (await fetch('/')).text();"), *asset_bytes("/index.html"));
  // The module script ran: it needs its script type and the CORS header.
  EXPECT_TRUE(harness_->wait_until_js("document.getElementById('root').children.length > 0"));
  // Fetched in cors mode to read the headers the scheme sends for the module script.
  json script = js(R"(
      const src = document.querySelector('script[type=module]').getAttribute('src');
      const r = await fetch(src, {mode: 'cors'});
      return {src, type: r.headers.get('content-type'), allow: r.headers.get('access-control-allow-origin')};)");
  EXPECT_EQ(script["type"], "text/javascript");
  EXPECT_EQ(script["allow"], "app://localhost");
  // A path with no asset is answered as text/html rather than refused; the next test shows it
  // comes with status 200.
  EXPECT_EQ(js("return (await fetch('/favicon.ico')).headers.get('content-type');"), "text/html");
}

TEST_F(MainWindow, EveryPageResponseCarriesTheContentSecurityPolicy) {
  // Three paths that are not assets, plus every asset key: each must answer 200 with the same
  // policy header.
  std::vector<std::string> paths = {"/", "/favicon.ico", "/no/such/page"};
  for (const auto& asset : embedded_assets()) paths.emplace_back(asset.key);
  for (const auto& path : paths) {
    json headers = js("const r = await fetch(" + json(path).dump() +
                      "); return [r.status, r.headers.get('content-security-policy')];");
    EXPECT_EQ(headers, json::array({200, kContentSecurityPolicy})) << path;
  }
}

TEST_F(MainWindow, PolicyRefusesInlineScriptStyleAndEvalButThePageRenders) {
  // Waits for the page to render, so its stylesheet link and #root exist before the probes run.
  ASSERT_TRUE(harness_->wait_until_js("document.getElementById('root').children.length > 0"));
  // eval and new Function must throw EvalError, and an inserted script and style must have no
  // effect. A style set through the DOM must still apply, and the linked stylesheet must have
  // rules.
  json seen = js(R"(
      const refused = (run) => { try { run(); return 'ran'; } catch (e) { return e.name; } };
      const evaluated = refused(() => eval('1'));
      const constructed = refused(() => new Function('return 1')());
      window.__inlineRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);
      const style = document.createElement('style');
      style.textContent = 'body { outline-color: rgb(1, 2, 3); }';
      document.head.appendChild(style);
      const inlineStyle = getComputedStyle(document.body).outlineColor === 'rgb(1, 2, 3)';
      script.remove();
      style.remove();
      // Styles set through the DOM, as Preact sets them, still apply.
      const box = document.createElement('div');
      box.style.width = '17px';
      document.body.appendChild(box);
      const domStyle = getComputedStyle(box).width;
      box.remove();
      const sheet = document.querySelector('link[rel=stylesheet]').sheet;
      return {evaluated, constructed, inlineScript: window.__inlineRan, inlineStyle, domStyle,
              sheetRules: sheet.cssRules.length > 0};)");
  EXPECT_EQ(seen, json::parse(R"({"evaluated": "EvalError", "constructed": "EvalError",
      "inlineScript": false, "inlineStyle": false, "domStyle": "17px", "sheetRules": true})"));
}

TEST_F(MainWindow, BridgeAnswersAnInlineCommand) {
  EXPECT_EQ(invoke("platform_name", json::object()), (json{{"ok", true}, {"value", "linux"}}));
  // harness_->invoke sends the command from the native side, without the page's promise.
  EXPECT_EQ(harness_->invoke("platform_name"), json("linux"));
  EXPECT_EQ(harness_->invoke("get_custom_paths"), json::array());
  EXPECT_EQ(harness_->invoke("nope"), std::unexpected(std::string("Command nope not found")));
  EXPECT_EQ(js("return typeof window.__corvaneInvoke;"), "function");
}

TEST_F(MainWindow, BridgeRejectsWithTheErrorCodeAndText) {
  // Builds the shape invoke() gives for a rejection: an object carrying the error code and
  // message.
  auto failure = [](int code, const char* text) {
    return json{{"ok", false}, {"type", "object"}, {"value", {{"code", code}, {"message", text}}}};
  };
  EXPECT_EQ(invoke("no_such_command", json::object()),
            failure(kNotFound, "Command no_such_command not found"));
  EXPECT_EQ(invoke("open_external", json::object()),
            failure(kInvalidInput,
                    "invalid args `url` for command `open_external`: command open_external "
                    "missing required key url"));
  EXPECT_EQ(invoke("open_external", {{"url", "http://example.com"}}),
            failure(kRefused, "Only https and mailto links can be opened"));
}

TEST_F(MainWindow, BridgeRunsBackgroundCommandsAndAnswersEach) {
  // Answers prepared in the fake desktop: the folder pick_folder returns, and the body the update
  // check fetches.
  desktop_->set_picked_folder(std::filesystem::path("/media/disk/models"));
  desktop_->set_fetch_answer(R"({"version":"9.9.9","notes":"n"})");
  EXPECT_EQ(invoke("pick_folder", json::object())["value"], "/media/disk/models");
  EXPECT_EQ(invoke("check_update", json::object())["value"],
            (json{{"notes", "n"}, {"version", "9.9.9"}}));
  // Six updates are in flight at once. Promise.all keeps the order of the calls, so index 6 is
  // platform_name however the answers interleave.
  json many = js(R"(
      const calls = [];
      for (let i = 0; i < 6; i++) calls.push(window.__corvaneInvoke('check_update', {}));
      calls.push(window.__corvaneInvoke('platform_name'));
      return await Promise.all(calls);)");
  ASSERT_EQ(many.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(many[i]["version"], "9.9.9");
  EXPECT_EQ(many[6], "linux");
}

TEST_F(MainWindow, BridgeSavesTheReportIntoTheSandbox) {
  // Creates Desktop in the sandbox. save_report writes corvane-report.md there and asks the
  // desktop to open it.
  sandbox_->dir("Desktop");
  json answer = invoke("save_report", {{"content", "# Report\n"}});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"], sandbox_->path("Desktop/corvane-report.md").string());
  EXPECT_EQ(corvane::test::read_all(sandbox_->path("Desktop/corvane-report.md")), "# Report\n");
  auto opened = desktop_->opened();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), sandbox_->path("Desktop/corvane-report.md").string());
}

TEST_F(MainWindow, WrongKeyRunsNothingAndIsLetGoAtOnce) {
  // Started before any request, so the bridge's log lines land in it.
  StderrCapture captured;
  // The number of fetches so far: a check_update sent with the wrong key must not add one.
  const std::size_t fetches = desktop_->fetched_urls().size();
  json result = js(R"(
      const channel = window.webkit.messageHandlers.corvane;
      const settled = [];
      const note = (what) => (value) => settled.push([what, value === undefined]);
      channel.postMessage({key: 'x'.repeat(20), command: 'check_update', args: '{}'})
          .then(note('wrong key'), note('wrong key rejected'));
      channel.postMessage('not a request').then(note('malformed'), note('malformed rejected'));
      const right = await window.__corvaneInvoke('platform_name', {});
      // A second round trip: anything answered before it has arrived by now.
      await window.__corvaneInvoke('platform_name', {});
      return {right, settled};)");
  // Read after the script finished, which also ends the capture.
  const std::string errors = captured.text();
  EXPECT_EQ(result["right"], "linux");
  // WebKit settles a request whose reply is let go of with an empty value.
  EXPECT_EQ(result["settled"], json::parse(R"([["wrong key", true], ["malformed", true]])"));
  EXPECT_EQ(desktop_->fetched_urls().size(), fetches);
  // No reply is still held once the bad requests have settled.
  EXPECT_EQ(bridge_replies_held(), 0u);
  const std::string line = "corvane: ignored a command request with a wrong invocation key\n";
  // Exactly one line for each bad request, the malformed one included.
  EXPECT_EQ(errors, line + line);
  // The log must never contain the real key.
  EXPECT_EQ(errors.find(harness_->app().invocation_key()), std::string::npos);
}

TEST_F(MainWindow, WrongKeyRequestsAreNotKept) {
  StderrCapture captured;
  // Two hundred wrong-key requests must all be fulfilled rather than left pending, none may be
  // kept, and the bridge must still answer afterwards.
  json settled = js(R"(
      const channel = window.webkit.messageHandlers.corvane;
      const all = [];
      for (let i = 0; i < 200; i++)
        all.push(channel.postMessage({key: 'y'.repeat(20), command: 'platform_name', args: '{}'}));
      return (await Promise.allSettled(all)).filter((r) => r.status === 'fulfilled').length;)");
  EXPECT_EQ(settled, 200);
  EXPECT_EQ(bridge_replies_held(), 0u);
  EXPECT_EQ(harness_->invoke("platform_name"), json("linux"));
}

TEST_F(MainWindow, KeyIsNotReachableFromThePage) {
  const std::string key = harness_->app().invocation_key();
  json seen =
      js("return [document.documentElement.outerHTML, Object.getOwnPropertyNames(window).join(' '),"
         " String(window.__corvaneInvoke)];");
  // The key must appear in none of the page's HTML, its global property names, or the bridge
  // function's source.
  for (const auto& text : seen) EXPECT_EQ(text.get<std::string>().find(key), std::string::npos);
}

TEST_F(MainWindow, NavigationToAnyOtherOriginIsRefused) {
  // The app scheme with another host or a port counts as another origin too.
  for (const std::string target :
       {"https://example.com/", "http://example.com/", "data:text/html,hi", "app://elsewhere/",
        "app://localhost:8080/", "ftp://example.com/", "about:blank"}) {
    const std::size_t before = harness_->refused_navigations().size();
    js("location.href = " + json(target).dump() + "; return null;");
    // Each refusal is recorded by the harness. The loop pumps until the list grows, then checks
    // that the newest entry is the exact target.
    ASSERT_TRUE(WindowHarness::pump_until([&] {
      return harness_->refused_navigations().size() > before;
    })) << target;
    EXPECT_EQ(harness_->refused_navigations().back(), target);
  }
  // A frame of another origin is refused by the page's content security
  // policy before any navigation is asked for.
  json blocked = js(R"(
      const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
          (e) => resolve([e.effectiveDirective, e.blockedURI]), {once: true}));
      const f = document.createElement('iframe');
      f.src = 'https://example.com/frame';
      document.body.appendChild(f);
      const result = await seen;
      f.remove();
      return result;)");
  // Reports name only the origin of a refused address of another origin.
  EXPECT_EQ(blocked, json::array({"frame-src", "https://example.com"}));
  // After all the refusals the page stays on its origin and the bridge still answers.
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->view()), "app://localhost/");
  EXPECT_EQ(invoke("platform_name", json::object())["value"], "linux");
}

TEST_F(MainWindow, LinkWithBlankTargetOpensNoWindow) {
  const int windows = visible_toplevels();
  const std::size_t before = harness_->refused_navigations().size();
  // A real click on a link with a blank target must be refused and must add no window.
  add_link("http://example.com/blank", true);
  ASSERT_TRUE(harness_->click_element("#test-link"));
  EXPECT_TRUE(
      WindowHarness::pump_until([&] { return harness_->refused_navigations().size() > before; }));
  EXPECT_EQ(harness_->refused_navigations().back(), "http://example.com/blank");
  EXPECT_EQ(visible_toplevels(), windows);
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->view()), "app://localhost/");
  // window.open gives null: the page may not open windows.
  EXPECT_EQ(js("return window.open('https://example.com/popup');"), nullptr);
  EXPECT_EQ(visible_toplevels(), windows);
  // Removed so the link does not cover the page in later tests.
  js("document.getElementById('test-link').remove(); return null;");
}

TEST_F(MainWindow, HttpsLinkOpensOutsideThroughOpenExternal) {
  const std::size_t opened = desktop_->opened().size();
  add_link("https://corvane.app/download", false);
  ASSERT_TRUE(harness_->click_element("#test-link"));
  // An https link is handed to the desktop's opener, and the page stays where it is.
  EXPECT_TRUE(WindowHarness::pump_until([&] { return desktop_->opened().size() > opened; }));
  EXPECT_EQ(desktop_->opened().back(), "https://corvane.app/download");
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->view()), "app://localhost/");
  js("document.getElementById('test-link').remove(); return null;");
}

TEST_F(MainWindow, AlertAndConfirmShowNothing) {
  const int windows = visible_toplevels();
  // With no dialog shown, confirm gives false and prompt gives null.
  EXPECT_EQ(js("alert('hello'); const c = confirm('sure?'); const p = prompt('name?', 'x');"
               " return [c, p];"),
            json::array({false, nullptr}));
  EXPECT_EQ(visible_toplevels(), windows);
}

TEST_F(MainWindow, SecondStartPresentsTheSameWindow) {
  GtkWindow* window = harness_->window();
  const int windows = visible_toplevels();
  // A second start with other arguments and working directory "/"; 100 ms lets any new window
  // appear before the counts are compared.
  harness_->app().on_second_instance({"corvane", "--anything"}, "/");
  WindowHarness::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(harness_->window(), window);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(visible_toplevels(), windows);
  EXPECT_STREQ(webkit_web_view_get_uri(harness_->view()), "app://localhost/");
}

TEST_F(MainWindow, SnapshotOfThePage) {
  const auto file = sandbox_->root() / "window.png";
  auto written = harness_->snapshot_png(file);
  ASSERT_TRUE(written) << written.error();
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  // Matches the 1100 by 700 that OpensAsConfigured restores.
  EXPECT_EQ(cairo_image_surface_get_width(image), 1100);
  EXPECT_EQ(cairo_image_surface_get_height(image), 700);
  cairo_surface_destroy(image);
}

TEST(MainWindowLifetime, DroppingTheAppDestroysTheWindowWithoutReportingAClose) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  FakeDesktop desktop;
  // A harness of its own, so destroying it does not disturb the shared one.
  auto harness = std::make_unique<WindowHarness>(desktop);
  bool closed = false;
  harness->app().set_on_closed([&] { closed = true; });
  ASSERT_TRUE(harness->wait_for_page());
  // Held so the pointer stays valid to look for once the window is gone.
  GPtr<GtkWidget> window = GPtr<GtkWidget>::ref(GTK_WIDGET(harness->window()));
  // Checks whether the held pointer is still among the process's top-levels.
  auto listed = [&] {
    GList* toplevels = gtk_window_list_toplevels();
    const bool found = g_list_find(toplevels, window.get()) != nullptr;
    g_list_free(toplevels);
    return found;
  };
  EXPECT_TRUE(listed());
  // Destroying the harness must destroy the window without calling on_closed.
  harness.reset();
  EXPECT_FALSE(listed());
  EXPECT_FALSE(closed);
}

// From its first frame the window is the page's dark colour, not the
// toolkit's light grey, while the page itself is still loading, when the
// desktop prefers dark (ColorScheme.FirstPaintIsTheSchemesBackground has
// both schemes).
TEST(MainWindowLifetime, FirstPaintIsDark) {
  CORVANE_REQUIRE_DISPLAY();
  CORVANE_REQUIRE_SESSION_BUS();
  // Started before the harness, so the dark preference is already there when the window is built.
  test::FakePortal portal(1);
  ASSERT_TRUE(portal.running());
  corvane::test::Sandbox sandbox;
  FakeDesktop desktop;
  WindowHarness harness(desktop);
  GtkWidget* window = GTK_WIDGET(harness.window());
  // The window must be mapped before anything drawn can be read back.
  ASSERT_TRUE(WindowHarness::pump_until([&] { return gtk_widget_get_mapped(window); }));
  // The first frames of the window, read back from the display.
  WindowHarness::pump_for(std::chrono::milliseconds(30));
  GdkWindow* drawn = gtk_widget_get_window(window);
  ASSERT_NE(drawn, nullptr);
  // Below the header bar, which the toolkit's dark theme draws.
  int left = 0, top = 0;
  // The view's offset inside the window, so only the area below the header bar is read.
  ASSERT_TRUE(
      gtk_widget_translate_coordinates(GTK_WIDGET(harness.view()), window, 0, 0, &left, &top));
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(harness.view()));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(harness.view()));
  GPtr<GdkPixbuf> pixels(gdk_pixbuf_get_from_window(drawn, left, top, width, height));
  ASSERT_TRUE(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels.get());
  const int stride = gdk_pixbuf_get_rowstride(pixels.get());
  const int channels = gdk_pixbuf_get_n_channels(pixels.get());
  int light = 0;
  // Samples every 16th pixel across and down: a view 1100 wide gives 69 columns. A point counts as
  // light when any channel is above 0x40.
  for (int y = 0; y < height; y += 16)
    for (int x = 0; x < width; x += 16) {
      // The row stride can exceed width × channels because of padding, so rows are stepped by
      // stride.
      const guchar* p = data + y * stride + x * channels;
      if (p[0] > 0x40 || p[1] > 0x40 || p[2] > 0x40) ++light;
    }
  EXPECT_EQ(light, 0) << "light points in the window's first frames";
}

TEST(MainWindowLifetime, ClosingTheWindowReportsIt) {
  CORVANE_REQUIRE_DISPLAY();
  corvane::test::Sandbox sandbox;
  FakeDesktop desktop;
  WindowHarness harness(desktop);
  bool closed = false;
  harness.app().set_on_closed([&] { closed = true; });
  ASSERT_TRUE(harness.wait_for_page());
  // Closing the way a user would must call on_closed and drop the window and the view.
  gtk_window_close(harness.window());
  EXPECT_TRUE(WindowHarness::pump_until([&] { return closed; }));
  EXPECT_EQ(harness.app().main_window(), nullptr);
  EXPECT_EQ(harness.view(), nullptr);
}

}  // namespace
}  // namespace corvane::shell
