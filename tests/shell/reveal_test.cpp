/*
 * Runs the reveal_in_finder command against fake D-Bus services on the private session bus: one
 * owns the file manager's name and answers ShowItems, the other owns the portal's name and answers
 * OpenDirectory. Each service connects, registers its object and requests its name on a thread of
 * its own, and records every call it gets before it replies. The tests then check which service
 * was called and with what. Tests that start no service check that the user still gets a plain
 * error.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/registry.hpp"
#include "reclaim/trusted_destinations.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_desktop.hpp"
#include "support/isolation.hpp"
#include "support/sandbox.hpp"

namespace corvane::shell {
namespace {

// A stand-in desktop service on the private session bus, served from its own
// thread and connection (a call from the test would otherwise wait on itself).
class FakeService {
 public:
  // One recorded call: the URIs and startup id of a ShowItems call, or, for any other method, the
  // stat of the single descriptor sent with it; item stays zeroed when there is not exactly one.
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
    struct stat item {};  // what a passed descriptor refers to
  };

  // Blocks until the thread has connected, registered the object and requested the name, so a
  // command run right after construction finds the service on the bus.
  FakeService(std::string name, std::string path, std::string interface_xml, bool fail)
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(interface_xml)),
        fail_(fail) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  // Setting stop_ and waking the context ends the blocking iteration in serve_on, which then
  // unregisters and closes before the join.
  ~FakeService() {
    stop_ = true;
    g_main_context_wakeup(context_.get());
    thread_.join();
  }
  // Returns a copy under the lock, because answer appends from the service thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    GMainContext* context = context_.get();
    // Being the thread default ties the connection created below to this context, so only this
    // thread's loop dispatches its calls.
    g_main_context_push_thread_default(context);
    serve_on(context);
    g_main_context_pop_thread_default(context);
  }

  // Everything made here is gone before the thread's default context is popped.
  void serve_on(GMainContext* context) {
    GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // The two flags make this an authenticating client that registers with the message bus, which
    // it must do to own a name.
    GPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr));
    // The unary plus turns the captureless lambda into the plain function pointer the table holds.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeService*>(self)->answer(method, parameters, invocation);
        },
        nullptr,
        nullptr,
        {}};
    // Only the first interface in the XML is registered, at path_, with this object as user data
    // for answer.
    guint registration = g_dbus_connection_register_object(
        connection.get(), path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Flag 4 is the bus's do-not-queue flag, so this connection does not wait in line behind
    // another owner of the name.
    GPtr<GVariant> reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    while (!stop_) g_main_context_iteration(context, TRUE);
    g_dbus_connection_unregister_object(connection.get(), registration);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }

  // Records the call before replying, so calls() already holds it when the command gets its reply.
  void answer(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    Call call;
    call.method = method;
    if (g_str_equal(method, "ShowItems")) {
      GPtr<GVariantIter> iter;
      const char* startup = nullptr;
      // The &s format borrows strings from parameters; they are copied into call while parameters
      // is still alive.
      g_variant_get(parameters, "(as&s)", iter.out(), &startup);
      const char* uri = nullptr;
      while (g_variant_iter_next(iter.get(), "&s", &uri)) call.uris.emplace_back(uri);
      call.startup_id = startup;
    } else {
      // Any other method is taken as OpenDirectory, whose file arrives as a descriptor in the
      // message's fd list; its stat lets a test compare inode and device.
      GUnixFDList* fds =
          g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
      if (fds && g_unix_fd_list_get_length(fds) == 1) {
        // g_unix_fd_list_get returns a duplicate descriptor owned by the caller, hence the close
        // below.
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        ::fstat(fd, &call.item);
        ::close(fd);
      }
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // With fail_ set every call gets the same bus error; otherwise ShowItems returns no value and
    // OpenDirectory returns a request object path.
    if (fail_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "The file manager is broken");
    else if (g_str_equal(method, "ShowItems"))
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/request/1"));
  }

  std::string name_, path_, xml_;
  bool fail_;
  // Created with the object, so the destructor can wake it at any point while serve_on runs.
  GPtr<GMainContext> context_{g_main_context_new()};
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<Call> calls_;
};

// Owns the file manager's name with a ShowItems method taking a list of URIs and a startup id;
// fail makes every call answer an error.
std::unique_ptr<FakeService> fake_file_manager(bool fail = false) {
  return std::make_unique<FakeService>(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
      fail);
}

// Owns the portal's name and serves OpenDirectory, which takes a string, a descriptor and an
// options dictionary and answers an object path.
std::unique_ptr<FakeService> fake_portal() {
  return std::make_unique<FakeService>(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "<node><interface name='org.freedesktop.portal.OpenURI'><method name='OpenDirectory'>"
      "<arg type='s' direction='in'/><arg type='h' direction='in'/><arg type='a{sv}' "
      "direction='in'/>"
      "<arg type='o' direction='out'/></method></interface></node>",
      false);
}

// Runs the command through the registry with a real GTK desktop, so it talks to whatever services
// the test has put on the bus.
Answer reveal(const std::filesystem::path& path) {
  GtkDesktop desktop;
  TrustedMoveDestinations trusted;
  CommandContext context{desktop, trusted};
  return execute(*find_command("reveal_in_finder"), {{"path", path.string()}}, context);
}

TEST(RevealInFinder, FileManagerShowsTheLinkTarget) {
  CORVANE_REQUIRE_SESSION_BUS();
  corvane::test::Sandbox sandbox;
  auto model = sandbox.file("models/My Model #1.gguf", "x");
  // The link's target must reach the file manager, not the link; the name's space and hash check
  // that the URI is percent-encoded.
  auto link = sandbox.link("link.gguf", model);
  auto manager = fake_file_manager();
  Answer answer = reveal(link);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  auto calls = manager->calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string uri = text_of(
      GText(g_filename_to_uri(std::filesystem::canonical(model).c_str(), nullptr, nullptr)));
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri});
  EXPECT_NE(uri.find("My%20Model%20%231.gguf"), std::string::npos);
  // The command sends an empty startup id.
  EXPECT_EQ(calls[0].startup_id, "");
}

TEST(RevealInFinder, PortalOpensTheFolderWhenTheFileManagerFails) {
  CORVANE_REQUIRE_SESSION_BUS();
  corvane::test::Sandbox sandbox;
  auto model = sandbox.file("models/a.gguf", "x");
  auto manager = fake_file_manager(/*fail=*/true);
  auto portal = fake_portal();
  // The failing file manager is asked first; the portal then gets a descriptor of the file itself,
  // matched here by inode and device.
  Answer answer = reveal(model);
  EXPECT_TRUE(answer.ok) << answer.json;
  ASSERT_EQ(portal->calls().size(), 1u);
  struct stat expected {};
  ASSERT_EQ(::stat(model.c_str(), &expected), 0);
  EXPECT_EQ(portal->calls()[0].item.st_ino, expected.st_ino);
  EXPECT_EQ(portal->calls()[0].item.st_dev, expected.st_dev);
}

TEST(RevealInFinder, PortalAloneIsEnough) {
  CORVANE_REQUIRE_SESSION_BUS();
  corvane::test::Sandbox sandbox;
  auto model = sandbox.file("a.gguf", "x");
  auto portal = fake_portal();
  // With no file manager on the bus, the portal alone lets the reveal succeed.
  EXPECT_TRUE(reveal(model).ok);
  EXPECT_EQ(portal->calls().size(), 1u);
}

// No file manager on the bus and nothing here that opens folders: the user
// reads a plain sentence, never the bus's own error text.
TEST(RevealInFinder, NeitherServiceNorAFolderHandlerSaysSoPlainly) {
  CORVANE_REQUIRE_SESSION_BUS();
  corvane::test::Sandbox sandbox;
  auto model = sandbox.file("a.gguf", "x");
  Answer answer = reveal(model);
  EXPECT_FALSE(answer.ok);
  // A failed answer is a JSON string, parsed so the sentence itself can be compared.
  const std::string text = nlohmann::json::parse(answer.json).get<std::string>();
  EXPECT_EQ(text, "No file manager is installed to show " + model.string());
}

TEST(RevealInFinder, MissingItemFailsBeforeAnyCall) {
  CORVANE_REQUIRE_SESSION_BUS();
  corvane::test::Sandbox sandbox;
  auto manager = fake_file_manager();
  // The missing path is reported from the file check, and no service gets a call.
  Answer answer = reveal(sandbox.path("gone.gguf"));
  EXPECT_EQ(answer.json, R"("Cannot show the file: No such file or directory")");
  EXPECT_TRUE(manager->calls().empty());
}

}  // namespace
}  // namespace corvane::shell
