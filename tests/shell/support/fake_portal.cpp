/*
 * Serves a Settings portal on the session bus from a thread of its own, answering Read and ReadOne
 * for the colour scheme key and counting the reads. The constructor waits until that thread
 * reports whether it won the portal's bus name, and the loop runs only when it did. change stores
 * a new scheme and emits SettingChanged. The destructor quits the loop and joins the thread, and
 * the thread tears down its connection and context.
 */
#include "support/fake_portal.hpp"

#include <cstring>

#include "shell/color_scheme.hpp"
#include "shell/gobject_ptr.hpp"

namespace corvane::shell::test {

namespace {

// Introspection data: both methods take a namespace and a key and return a variant, and the signal
// carries the same three values.
constexpr const char* kSettingsXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

}  // namespace

// Blocks on the future until serve has connected and requested the name; owned_ is true only when
// registration succeeded and the bus made this connection the primary owner.
FakePortal::FakePortal(std::optional<std::uint32_t> scheme, Methods methods)
    : methods_(methods), scheme_(scheme) {
  std::promise<bool> ready;
  auto owned = ready.get_future();
  thread_ = std::thread([this, ready = std::move(ready)]() mutable { serve(std::move(ready)); });
  owned_ = owned.get();
}

FakePortal::~FakePortal() {
  // loop_ is assigned before the promise is fulfilled, so by now it is null when the name was not
  // owned.
  if (loop_) g_main_loop_quit(loop_);
  thread_.join();
}

void FakePortal::serve(std::promise<bool> ready) {
  context_ = g_main_context_new();
  // Being the thread default makes the connection below dispatch its calls into this context.
  g_main_context_push_thread_default(context_);
  GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Without a session bus address no connection is made, and the portal reports that it does not
  // own the name.
  if (address)
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  bool owned = false;
  guint registration = 0;
  if (connection_) {
    GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kSettingsXml, nullptr));
    const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(
        connection_, kPortalObjectPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Not queued behind another owner: a test that cannot own it says so.
    GPtr<GVariant> reply(g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kPortalBusName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    // An answer of 1 means primary owner; any other answer, a failed call or a failed registration
    // leaves the portal unowned.
    owned = registration != 0 && answer == 1;
  }
  if (owned) loop_ = g_main_loop_new(context_, FALSE);
  ready.set_value(owned);
  // Runs until the destructor quits the loop; an unowned portal goes straight to teardown.
  if (owned) g_main_loop_run(loop_);
  if (connection_) {
    if (registration) g_dbus_connection_unregister_object(connection_, registration);
    // The name goes with the connection.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_) g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakePortal::on_call(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  auto* portal = static_cast<FakePortal*>(self);
  const bool read_one = std::strcmp(method, "ReadOne") == 0;
  // In ReadOnly mode ReadOne answers UnknownMethod, as a portal without that method would.
  if (read_one && portal->methods_ == Methods::ReadOnly) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method ReadOne");
    return;
  }
  const char* space = nullptr;
  const char* key = nullptr;
  // Both strings are borrowed from parameters for the rest of this call.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  std::optional<std::uint32_t> scheme;
  {
    std::lock_guard lock(portal->mutex_);
    // Every Read or ReadOne that gets this far is counted, even one for another key.
    ++portal->reads_;
    scheme = portal->scheme_;
  }
  // Only the appearance namespace's colour scheme key is known, and only while a scheme is set;
  // anything else answers NotFound.
  if (std::strcmp(space, kAppearanceNamespace) != 0 || std::strcmp(key, kColorSchemeKey) != 0 ||
      !scheme) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // For example, scheme 1 answers a variant holding uint32 1 to ReadOne, and a variant holding a
  // variant holding uint32 1 to Read.
  GVariant* value = g_variant_new_uint32(*scheme);
  // Read answers the value wrapped in one more variant.
  if (!read_one) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

// The scheme is stored before the signal, so a read it prompts sees the new value; without a
// connection only the stored value changes.
void FakePortal::change(std::uint32_t scheme) {
  {
    std::lock_guard lock(mutex_);
    scheme_ = scheme;
  }
  if (!connection_) return;
  g_dbus_connection_emit_signal(
      connection_, nullptr, kPortalObjectPath, kPortalSettingsInterface, "SettingChanged",
      g_variant_new("(ssv)", kAppearanceNamespace, kColorSchemeKey, g_variant_new_uint32(scheme)),
      nullptr);
  // Flushing sends the signal before change returns.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Read under the lock, since on_call increments it on the service thread.
int FakePortal::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace corvane::shell::test
