#pragma once

#include <glib-object.h>

#include <utility>

#include "shell/gobject_ptr.hpp"

namespace corvane::shell {

// One signal handler, disconnected when this goes away. The object is only
// watched (a weak reference): when it went first, there is nothing to undo.
// Used on the GTK thread.
class SignalConnection {
 public:
  SignalConnection() { g_weak_ref_init(&object_, nullptr); }
  SignalConnection(gpointer object, const char* signal, GCallback callback, gpointer data)
      : id_(g_signal_connect(object, signal, callback, data)) {
    g_weak_ref_init(&object_, object);
  }
  ~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&object_);
  }
  SignalConnection(SignalConnection&& other) noexcept : SignalConnection() { take(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      take(other);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void disconnect() {
    const gulong id = std::exchange(id_, 0);
    GPtr<GObject> object(static_cast<GObject*>(g_weak_ref_get(&object_)));
    g_weak_ref_set(&object_, nullptr);
    // A disposed object has dropped its handlers already.
    if (object && id && g_signal_handler_is_connected(object.get(), id))
      g_signal_handler_disconnect(object.get(), id);
  }

 private:
  void take(SignalConnection& other) {
    GPtr<GObject> object(static_cast<GObject*>(g_weak_ref_get(&other.object_)));
    g_weak_ref_set(&object_, object.get());
    g_weak_ref_set(&other.object_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }

  GWeakRef object_;
  gulong id_ = 0;
};

}  // namespace corvane::shell
