/*
 * Keeps one instance per user through a name on the session bus. claim first exports an object
 * with the ExecuteCallback method, then asks the bus for the name without queueing. The winner
 * keeps the object and serves later starts, while a loser removes its object and calls the owner's
 * method with its arguments and working folder. on_method_call unpacks those and passes them to
 * the handler after replying. Failing to reach the bus, export the object or ask for the name
 * leaves the process running alone.
 */
#include "shell/single_instance.hpp"

namespace corvane::shell {

namespace {

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='argv' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// RequestName's do-not-queue flag, followed by its replies for a new owner and for a caller that
// owned the name already.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// D-Bus strings must be UTF-8; arguments and folders need not be.
std::string valid_text(const std::string& text) {
  // Invalid byte sequences are replaced rather than dropped, so every argument still arrives.
  return text_of(GText(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()))));
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

// For example, a.b-c.SingleInstance gives /a/b_c/SingleInstance.
std::string single_instance_object_path(std::string_view bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

SingleInstance::SingleInstance(std::string identifier, Handler handler)
    : name_(single_instance_bus_name(identifier)),
      path_(single_instance_object_path(name_)),
      handler_(std::move(handler)) {}

SingleInstance::~SingleInstance() {
  unregister();
}

// Once registration_ is zero, further calls do nothing.
void SingleInstance::unregister() {
  if (registration_ && connection_)
    g_dbus_connection_unregister_object(connection_.get(), registration_);
  registration_ = 0;
}

SingleInstance::Role SingleInstance::claim(const std::vector<std::string>& argv,
                                           const std::string& cwd) {
  GErrorPtr error;
  connection_ = GPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection_) return Role::Alone;

  // The object is in place before the name is taken, so a later start that
  // finds the name can call it at once.
  GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  // Static because the bus keeps using the table while the object stays registered.
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  registration_ = g_dbus_connection_register_object(
      connection_.get(), path_.c_str(), node->interfaces[0], &vtable, this, nullptr, error.out());
  if (!registration_) return Role::Alone;

  GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) {
    unregister();
    return Role::Alone;
  }
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  // Any other answer is taken to mean that another process holds the name.
  if (code == kPrimaryOwner || code == kAlreadyOwner) return Role::Primary;

  // This process will not serve, so its object goes before it calls the owner's.
  unregister();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& arg : argv) g_variant_builder_add(&args, "s", valid_text(arg).c_str());
  GPtr<GVariant> handed(g_dbus_connection_call_sync(
      connection_.get(), name_.c_str(), path_.c_str(), kSingleInstanceInterface,
      kSingleInstanceMethod, g_variant_new("(ass)", &args, valid_text(cwd).c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!handed) {
    failure_ = message_of(error);
    return Role::Failed;
  }
  return Role::HandedOver;
}

void SingleInstance::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                    const char* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (g_strcmp0(method, kSingleInstanceMethod) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Unknown method %s", method);
    return;
  }
  GPtr<GVariantIter> iter;
  const char* cwd = nullptr;
  // The strings are borrowed from parameters and copied into argv before parameters goes.
  g_variant_get(parameters, "(as&s)", iter.out(), &cwd);
  std::vector<std::string> argv;
  const char* arg = nullptr;
  while (g_variant_iter_next(iter.get(), "&s", &arg)) argv.emplace_back(arg);
  const std::string folder = cwd ? cwd : "";
  // Answer first: the other process only waits to know it may exit.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (instance->handler_) instance->handler_(argv, folder);
}

}  // namespace corvane::shell
