#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

enum class ColorScheme { Dark, Light };

// The page's background in each scheme, also the window's before the page
// paints, so the first frame is already the right colour.
inline constexpr const char* kDarkBackground = "#0f0f0f";
inline constexpr const char* kLightBackground = "#fafafa";

const char* scheme_name(ColorScheme scheme);  // "dark" or "light"
const char* scheme_background(ColorScheme scheme);

// The desktop portal's settings, where the desktop keeps its colour scheme.
inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettingsInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kColorSchemeKey = "color-scheme";

// What the portal's color-scheme value says: 1 prefers dark, 2 prefers
// light; 0 (no preference) and anything else say nothing.
std::optional<ColorScheme> scheme_of_portal_value(GVariant* value);

// Asks the portal on this bus for the desktop's colour scheme; nothing when
// there is no portal or it has no preference.
std::optional<ColorScheme> read_portal_scheme(GDBusConnection* bus);

// The toolkit's own preference: gtk-application-prefer-dark-theme, or a
// theme whose name ends in "-dark".
ColorScheme gtk_settings_scheme(GtkSettings* settings);

// Follows the desktop's colour scheme: the portal first, the toolkit's
// settings when the portal says nothing. While it lives, the toolkit's
// gtk-application-prefer-dark-theme follows the scheme too, so header bars,
// dialogs and file choosers match the page; it is put back as it was when
// this goes. Used on the GTK thread.
class ColorSchemeMonitor {
 public:
  using Changed = std::function<void(ColorScheme)>;
  explicit ColorSchemeMonitor(Changed changed = {});
  ~ColorSchemeMonitor();
  ColorSchemeMonitor(const ColorSchemeMonitor&) = delete;
  ColorSchemeMonitor& operator=(const ColorSchemeMonitor&) = delete;

  ColorScheme current() const { return current_; }
  void set_on_changed(Changed changed) { changed_ = std::move(changed); }

 private:
  static void on_setting_changed(GDBusConnection*, const char* sender, const char* path,
                                 const char* interface, const char* signal, GVariant* parameters,
                                 gpointer self);
  void apply(std::optional<ColorScheme> from_portal);

  GPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  // The toolkit's preference before this changed it: the fallback.
  ColorScheme toolkit_scheme_ = ColorScheme::Light;
  gboolean toolkit_prefer_dark_ = FALSE;
  ColorScheme current_ = ColorScheme::Light;
  Changed changed_;
};

}  // namespace corvane::shell
