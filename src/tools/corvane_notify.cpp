// corvane-notify TITLE BODY: shows one desktop notification through the
// session bus's org.freedesktop.Notifications service. Installed with the
// window's package for corvane-cli's scheduled runs, so that the CLI's own
// package needs no D-Bus library. Without a session bus, or without a
// service that answers, it ends quietly: a run nobody watches has its answer
// in the move log and the trash log all the same.

#include <gio/gio.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return 0;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.corvane.app"));
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "com.corvane.app", argv[1], argv[2], &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return 0;
}
