#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::shell::test {

// The desktop portal's Settings on the test's private session bus, holding
// only org.freedesktop.appearance color-scheme. It owns the portal's name
// on a connection and a thread of its own, so the window's blocking call to
// it is answered while the test's thread waits.
class FakePortal {
 public:
  enum class Methods { ReadOneAndRead, ReadOnly };
  // `scheme`: 0 no preference, 1 dark, 2 light; none for a portal that does
  // not know the key.
  explicit FakePortal(std::optional<std::uint32_t> scheme,
                      Methods methods = Methods::ReadOneAndRead);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Whether it owns org.freedesktop.portal.Desktop.
  bool running() const { return owned_; }
  // Changes the scheme and emits SettingChanged, as the desktop does.
  void change(std::uint32_t scheme);
  int reads() const;

 private:
  void serve(std::promise<bool> ready);
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);

  const Methods methods_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> scheme_;
  int reads_ = 0;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace corvane::shell::test
