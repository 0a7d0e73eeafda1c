/*
 * Tests how the shell chooses light or dark: decoding the portal's values, reading them over the
 * session bus from a fake portal that offers both methods or only the older one, falling back to
 * the toolkit's prefer-dark setting and theme name, and following changes while the window is
 * open. The window tests read pixels back from the display to check the first frame already has
 * the scheme's background. GTK's default settings object is shared by the whole process, so
 * ToolkitPreference saves and restores the preference each test changes.
 */
#include "shell/color_scheme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_desktop.hpp"
#include "support/fake_portal.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/window_harness.hpp"

namespace corvane::shell {
namespace {

using nlohmann::json;
using test::FakeDesktop;
using test::FakePortal;
using test::WindowHarness;
using namespace std::chrono_literals;

bool prefers_dark() {
  gboolean dark = FALSE;
  // Reads the shared GTK setting that the shell itself also writes, so tests see what the toolkit
  // was told.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Colours as the display shows them, 8 bits a channel.
bool same_colour(const GdkRGBA& a, const GdkRGBA& b) {
  // Rounds to the nearest of 256 levels, e.g. a channel of 0.5 gives 127.5 + 0.5, so 128.
  auto byte = [](double channel) { return static_cast<int>(channel * 255 + 0.5); };
  return byte(a.red) == byte(b.red) && byte(a.green) == byte(b.green) &&
         byte(a.blue) == byte(b.blue) && byte(a.alpha) == byte(b.alpha);
}

// Sets the toolkit's own preference for a test and puts it back after.
class ToolkitPreference {
 public:
  // was_ is read before set changes anything, so the destructor puts back the state from before
  // this object; nested objects undo in reverse order.
  explicit ToolkitPreference(bool dark) : was_(prefers_dark()) { set(dark); }
  ~ToolkitPreference() { set(was_); }

 private:
  static void set(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
  }
  bool was_;
};

TEST(ColorScheme, PortalValuesNameTheScheme) {
  struct Case {
    GVariant* value;
    std::optional<ColorScheme> scheme;
  };
  // Only uint32 1 and 2 name a scheme; 0, other numbers and other types give none, and wrapping
  // variants are looked through, one or two levels deep here.
  const Case cases[] = {
      {g_variant_new_uint32(1), ColorScheme::Dark},
      {g_variant_new_uint32(2), ColorScheme::Light},
      {g_variant_new_uint32(0), std::nullopt},
      {g_variant_new_uint32(7), std::nullopt},
      // Read wraps the value in a second variant.
      {g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::Dark},
      {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(2))), ColorScheme::Light},
      {g_variant_new_int32(1), std::nullopt},
      {g_variant_new_string("prefer-dark"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The values above are floating references; sinking them lets GPtr free each one at the end of
    // its iteration.
    GPtr<GVariant> value(g_variant_ref_sink(c.value));
    // The printed value names the failing case in the test output.
    GText shown(g_variant_print(value.get(), TRUE));
    EXPECT_EQ(scheme_of_portal_value(value.get()), c.scheme) << shown.get();
  }
  EXPECT_EQ(scheme_of_portal_value(nullptr), std::nullopt);
  EXPECT_STREQ(scheme_name(ColorScheme::Dark), "dark");
  EXPECT_STREQ(scheme_name(ColorScheme::Light), "light");
  EXPECT_STREQ(scheme_background(ColorScheme::Dark), "#0f0f0f");
  EXPECT_STREQ(scheme_background(ColorScheme::Light), "#fafafa");
}

// The portal is read over the session bus, with its newer ReadOne or only
// the older Read; without a portal or a preference there is no answer.
TEST(ColorScheme, ReadsThePortalOnTheSessionBus) {
  CORVANE_REQUIRE_SESSION_BUS();
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Before any FakePortal runs, nothing answers on the bus, so there is no scheme.
  EXPECT_EQ(read_portal_scheme(bus.get()), std::nullopt) << "no portal";
  struct Case {
    std::optional<std::uint32_t> value;
    FakePortal::Methods methods;
    std::optional<ColorScheme> scheme;
  };
  const Case cases[] = {
      {1, FakePortal::Methods::ReadOneAndRead, ColorScheme::Dark},
      {2, FakePortal::Methods::ReadOneAndRead, ColorScheme::Light},
      {1, FakePortal::Methods::ReadOnly, ColorScheme::Dark},
      {2, FakePortal::Methods::ReadOnly, ColorScheme::Light},
      {0, FakePortal::Methods::ReadOneAndRead, std::nullopt},
      {std::nullopt, FakePortal::Methods::ReadOneAndRead, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each fake portal lives for one iteration only, so every case meets a fresh one.
    FakePortal portal(c.value, c.methods);
    ASSERT_TRUE(portal.running());
    EXPECT_EQ(read_portal_scheme(bus.get()), c.scheme)
        << c.value.value_or(99) << " " << static_cast<int>(c.methods);
    // At least one read proves the answer came over the bus rather than from some fallback.
    EXPECT_GE(portal.reads(), 1);
  }
}

// Without the portal's word the toolkit's settings decide.
TEST(ColorScheme, FallsBackToTheToolkitsPreference) {
  CORVANE_REQUIRE_DISPLAY();
  CORVANE_REQUIRE_SESSION_BUS();
  {
    // No fake portal runs here, so the toolkit's preference alone decides.
    ToolkitPreference dark(true);
    ColorSchemeMonitor monitor;
    EXPECT_EQ(monitor.current(), ColorScheme::Dark);
  }
  {
    ToolkitPreference light(false);
    {
      // A portal answering 0 gives no word, so the monitor falls back to the toolkit's light
      // preference.
      FakePortal no_preference(0);
      ColorSchemeMonitor monitor;
      EXPECT_EQ(monitor.current(), ColorScheme::Light);
    }
    GtkSettings* settings = gtk_settings_get_default();
    GText theme;
    // The theme in use is saved first and put back after the checks, since the settings object is
    // shared.
    g_object_get(settings, "gtk-theme-name", theme.out(), nullptr);
    // With no preference given, the theme name decides: "Adwaita-dark" reads as dark, plain
    // "Adwaita" as light.
    g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);
    EXPECT_EQ(gtk_settings_scheme(settings), ColorScheme::Dark);
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    EXPECT_EQ(gtk_settings_scheme(settings), ColorScheme::Light);
    g_object_set(settings, "gtk-theme-name", theme.get(), nullptr);
  }
}

// The points of the web view's area of the window, read back from the
// display, that are not `expected` (a scheme's background).
int points_off(GtkWidget* window, GtkWidget* view, const GdkRGBA& expected) {
  GdkWindow* drawn = gtk_widget_get_window(window);
  // -1 tells a failed read apart from 0 points off; the window may not be realised yet.
  if (!drawn) return -1;
  int left = 0, top = 0;
  if (!gtk_widget_translate_coordinates(view, window, 0, 0, &left, &top)) return -1;
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);
  GPtr<GdkPixbuf> pixels(gdk_pixbuf_get_from_window(drawn, left, top, width, height));
  if (!pixels) return -1;
  const guchar* data = gdk_pixbuf_get_pixels(pixels.get());
  const int stride = gdk_pixbuf_get_rowstride(pixels.get());
  const int channels = gdk_pixbuf_get_n_channels(pixels.get());
  // The expected colour in bytes, rounded as same_colour does; #0f0f0f gives 15 in each channel.
  const int want[] = {static_cast<int>(expected.red * 255 + 0.5),
                      static_cast<int>(expected.green * 255 + 0.5),
                      static_cast<int>(expected.blue * 255 + 0.5)};
  int off = 0;
  // One pixel in each 16 by 16 block is sampled: an 800 by 600 view gives 50 by 38, so 1,900
  // points.
  for (int y = 0; y < height; y += 16)
    for (int x = 0; x < width; x += 16) {
      const guchar* p = data + y * stride + x * channels;
      // Only the three colour channels are compared, alpha is left out, and a drift of up to 2 is
      // still a match.
      for (int i = 0; i < 3; ++i)
        if (std::abs(p[i] - want[i]) > 2) {
          ++off;
          break;
        }
    }
  return off;
}

// From its first frame, while the page is still loading, the window shows
// the page's background of the desktop's scheme.
TEST(ColorScheme, FirstPaintIsTheSchemesBackground) {
  CORVANE_REQUIRE_DISPLAY();
  CORVANE_REQUIRE_SESSION_BUS();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> portal;
    bool toolkit_dark;
    const char* background;
  };
  // In the first two cases the portal and the toolkit disagree, so the portal's word has to win.
  for (const Case& c :
       {Case{"portal dark", 1, false, "#0f0f0f"}, Case{"portal light", 2, true, "#fafafa"},
        Case{"toolkit dark", std::nullopt, true, "#0f0f0f"},
        Case{"toolkit light", std::nullopt, false, "#fafafa"}}) {
    ToolkitPreference toolkit(c.toolkit_dark);
    std::optional<FakePortal> portal;
    if (c.portal) {
      portal.emplace(c.portal);
      ASSERT_TRUE(portal->running());
    }
    corvane::test::Sandbox sandbox;
    FakeDesktop desktop;
    WindowHarness harness(desktop);
    GtkWidget* window = GTK_WIDGET(harness.window());
    ASSERT_TRUE(WindowHarness::pump_until([&] { return gtk_widget_get_mapped(window); }));
    // Mapped and given 30 ms, the page is most likely still loading, which is the frame this test
    // is about.
    WindowHarness::pump_for(30ms);
    GdkRGBA expected{};
    ASSERT_TRUE(gdk_rgba_parse(&expected, c.background));
    EXPECT_EQ(points_off(window, GTK_WIDGET(harness.view()), expected), 0) << c.name;
    GdkRGBA view_background{};
    webkit_web_view_get_background_color(harness.view(), &view_background);
    EXPECT_TRUE(same_colour(view_background, expected)) << c.name;
    // The shell writes its scheme back into the toolkit setting, so this follows the chosen
    // scheme, not the case's toolkit_dark.
    EXPECT_EQ(prefers_dark(), std::string(c.background) == "#0f0f0f") << c.name;
    // The page learns its scheme, and that the header bar holds its controls.
    ASSERT_TRUE(harness.wait_for_page()) << c.name;
    EXPECT_EQ(harness.run_js("return [document.documentElement.dataset.scheme,"
                             " document.documentElement.dataset.shell];"),
              json::array({std::string(c.background) == "#0f0f0f" ? "dark" : "light", "headerbar"}))
        << c.name;
  }
}

// The desktop switches its scheme while the window is open: the window, the
// page and the toolkit follow at once, and the toolkit's own preference is
// put back when the window goes.
TEST(ColorScheme, FollowsTheDesktopLive) {
  CORVANE_REQUIRE_DISPLAY();
  CORVANE_REQUIRE_SESSION_BUS();
  ToolkitPreference toolkit(false);
  // The portal says dark while the toolkit says light, so a dark window at open proves the portal
  // was read.
  FakePortal portal(1);
  ASSERT_TRUE(portal.running());
  corvane::test::Sandbox sandbox;
  FakeDesktop desktop;
  {
    WindowHarness harness(desktop);
    ASSERT_TRUE(harness.wait_for_page());
    App& app = harness.app();
    EXPECT_EQ(app.color_scheme(), ColorScheme::Dark);
    EXPECT_TRUE(prefers_dark());
    struct Step {
      std::uint32_t value;
      ColorScheme scheme;
    };
    // 0 says nothing: the toolkit's own preference (light) is left.
    for (const Step& step : {Step{2, ColorScheme::Light}, Step{1, ColorScheme::Dark},
                             Step{0, ColorScheme::Light}, Step{1, ColorScheme::Dark}}) {
      portal.change(step.value);
      ASSERT_TRUE(WindowHarness::pump_until([&] { return app.color_scheme() == step.scheme; }))
          << step.value;
      const char* name = scheme_name(step.scheme);
      EXPECT_TRUE(harness.wait_until_js(
          std::string("document.documentElement.dataset.scheme === '") + name + "'"))
          << step.value;
      EXPECT_EQ(prefers_dark(), step.scheme == ColorScheme::Dark) << step.value;
      GdkRGBA expected{}, shown{};
      gdk_rgba_parse(&expected, scheme_background(step.scheme));
      webkit_web_view_get_background_color(harness.view(), &shown);
      EXPECT_TRUE(same_colour(shown, expected)) << step.value;
    }
    // A reload starts in the scheme in force.
    portal.change(2);
    ASSERT_TRUE(
        WindowHarness::pump_until([&] { return app.color_scheme() == ColorScheme::Light; }));
    // The page reloads after the switch to light, and must come back up in light, not in the
    // scheme it opened with.
    harness.run_js("location.reload(); return null;");
    WindowHarness::pump_for(300ms);
    EXPECT_TRUE(
        harness.wait_until_js("document.readyState === 'complete' &&"
                              " document.documentElement.dataset.scheme === 'light'"));
  }
  // The harness is gone by now; the window put back the toolkit's own light preference it had
  // overridden.
  EXPECT_FALSE(prefers_dark());
}

}  // namespace
}  // namespace corvane::shell
