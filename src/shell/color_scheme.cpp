/*
 * Works out the desktop's colour scheme and keeps the toolkit's dark-theme flag in step with it.
 * read_portal_scheme asks the settings portal over D-Bus, and scheme_of_portal_value reduces its
 * answer to dark, light or nothing. gtk_settings_scheme reads the toolkit's own settings as the
 * fallback. ColorSchemeMonitor saves the toolkit's preference before it changes anything, then
 * subscribes to the portal's SettingChanged signal and sets the starting scheme; each later change
 * goes through apply. The destructor unsubscribes and puts the saved flag back.
 */
#include "shell/color_scheme.hpp"

#include <cstring>

namespace corvane::shell {

namespace {

// The portal answers within moments; a desktop whose portal hangs must not
// keep the window from opening.
constexpr int kPortalTimeoutMs = 1000;

// No auto-start means a portal that is not running is not launched. A failed or timed-out call
// returns null, with no error kept, and callers treat that as no answer.
GPtr<GVariant> call_portal(GDBusConnection* bus, const char* method) {
  return GPtr<GVariant>(g_dbus_connection_call_sync(
      bus, kPortalBusName, kPortalObjectPath, kPortalSettingsInterface, method,
      g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr));
}

}  // namespace

const char* scheme_name(ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? "dark" : "light";
}

const char* scheme_background(ColorScheme scheme) {
  return scheme == ColorScheme::Dark ? kDarkBackground : kLightBackground;
}

std::optional<ColorScheme> scheme_of_portal_value(GVariant* value) {
  if (!value) return std::nullopt;
  // Read wraps the value in a second variant; ReadOne and the signal do not.
  GPtr<GVariant> inner = GPtr<GVariant>::ref(value);
  // Peels off any depth of nesting. For example, Read's variant holding a variant holding 1 takes
  // two passes and leaves the uint32 1, which means dark.
  while (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT))
    inner.reset(g_variant_get_variant(inner.get()));
  // A bottom value that is not a uint32, such as a string, says nothing.
  if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  switch (g_variant_get_uint32(inner.get())) {
    case 1: return ColorScheme::Dark;
    case 2: return ColorScheme::Light;
    default: return std::nullopt;
  }
}

std::optional<ColorScheme> read_portal_scheme(GDBusConnection* bus) {
  if (!bus) return std::nullopt;
  // ReadOne is the portal's newer method; older portals have only Read.
  GPtr<GVariant> answer = call_portal(bus, "ReadOne");
  // An older portal rejects ReadOne, so its null answer leads to the Read retry.
  if (!answer) answer = call_portal(bus, "Read");
  if (!answer) return std::nullopt;
  // The reply type was checked as "(v)", so child 0 is always the variant.
  GPtr<GVariant> value(g_variant_get_child_value(answer.get(), 0));
  return scheme_of_portal_value(value.get());
}

ColorScheme gtk_settings_scheme(GtkSettings* settings) {
  if (!settings) return ColorScheme::Light;
  gboolean prefer_dark = FALSE;
  GText theme;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               theme.out(), nullptr);
  if (prefer_dark) return ColorScheme::Dark;
  const std::string name = text_of(theme);
  constexpr std::string_view kDarkSuffix = "-dark";
  // The size check keeps a name shorter than "-dark" from being read before its start. The match
  // ignores case, so "Adwaita-Dark" counts as dark.
  if (name.size() >= kDarkSuffix.size() &&
      g_ascii_strcasecmp(name.c_str() + name.size() - kDarkSuffix.size(), kDarkSuffix.data()) == 0)
    return ColorScheme::Dark;
  return ColorScheme::Light;
}

ColorSchemeMonitor::ColorSchemeMonitor(Changed changed) : changed_(std::move(changed)) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &toolkit_prefer_dark_, nullptr);
    toolkit_scheme_ = gtk_settings_scheme(settings);
  }
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus_) {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalBusName, kPortalSettingsInterface, "SettingChanged", kPortalObjectPath,
        kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  }
  current_ = read_portal_scheme(bus_.get()).value_or(toolkit_scheme_);
  if (settings)
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 current_ == ColorScheme::Dark ? TRUE : FALSE, nullptr);
}

ColorSchemeMonitor::~ColorSchemeMonitor() {
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", toolkit_prefer_dark_, nullptr);
}

void ColorSchemeMonitor::on_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                                            const char*, GVariant* parameters, gpointer self) {
  // Checking the type first keeps g_variant_get below from failing on parameters of any other
  // shape.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GPtr<GVariant> value;
  g_variant_get(parameters, "(&s&sv)", &space, &key, value.out());
  if (std::strcmp(space, kAppearanceNamespace) != 0 || std::strcmp(key, kColorSchemeKey) != 0)
    return;
  // A portal value of 0 gives nothing, and apply then falls back to the toolkit's scheme.
  static_cast<ColorSchemeMonitor*>(self)->apply(scheme_of_portal_value(value.get()));
}

void ColorSchemeMonitor::apply(std::optional<ColorScheme> from_portal) {
  const ColorScheme scheme = from_portal.value_or(toolkit_scheme_);
  // A repeated signal with the same scheme writes nothing and does not call the callback.
  if (scheme == current_) return;
  current_ = scheme;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 scheme == ColorScheme::Dark ? TRUE : FALSE, nullptr);
  if (changed_) changed_(scheme);
}

}  // namespace corvane::shell
