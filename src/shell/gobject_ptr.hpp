#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <string>
#include <utility>

namespace corvane::shell {

// How a reference of a GLib type is let go of (and taken, for the types that
// count references). GObject types use the primary template; WebKit's and
// libsoup's own types have their entries next to where they are used.
template <class T>
struct GOwnership {
  static void release(T* object) { g_object_unref(object); }
  static T* acquire(T* object) { return static_cast<T*>(g_object_ref(object)); }
};

template <>
struct GOwnership<char> {
  static void release(char* text) { g_free(text); }
};
template <>
struct GOwnership<GError> {
  static void release(GError* error) { g_error_free(error); }
};
template <>
struct GOwnership<GVariant> {
  static void release(GVariant* value) { g_variant_unref(value); }
  static GVariant* acquire(GVariant* value) { return g_variant_ref(value); }
};
template <>
struct GOwnership<GVariantIter> {
  static void release(GVariantIter* iter) { g_variant_iter_free(iter); }
};
template <>
struct GOwnership<GBytes> {
  static void release(GBytes* bytes) { g_bytes_unref(bytes); }
  static GBytes* acquire(GBytes* bytes) { return g_bytes_ref(bytes); }
};
template <>
struct GOwnership<GUri> {
  static void release(GUri* uri) { g_uri_unref(uri); }
  static GUri* acquire(GUri* uri) { return g_uri_ref(uri); }
};
template <>
struct GOwnership<GSource> {
  static void release(GSource* source) { g_source_unref(source); }
  static GSource* acquire(GSource* source) { return g_source_ref(source); }
};
template <>
struct GOwnership<GMainContext> {
  static void release(GMainContext* context) { g_main_context_unref(context); }
  static GMainContext* acquire(GMainContext* context) { return g_main_context_ref(context); }
};
template <>
struct GOwnership<GDBusNodeInfo> {
  static void release(GDBusNodeInfo* node) { g_dbus_node_info_unref(node); }
  static GDBusNodeInfo* acquire(GDBusNodeInfo* node) { return g_dbus_node_info_ref(node); }
};

// Owns one reference to a GLib object, or one g_free'd string (GPtr<char>),
// or one GError. Moving hands it on; copying is not allowed.
template <class T>
class GPtr {
 public:
  GPtr() = default;
  // Takes over a reference the caller owns.
  explicit GPtr(T* object) : object_(object) {}
  // Takes a reference of its own to an object the caller only borrows.
  static GPtr ref(T* borrowed) {
    return GPtr(borrowed ? GOwnership<T>::acquire(borrowed) : nullptr);
  }

  ~GPtr() { reset(); }
  GPtr(GPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GPtr& operator=(GPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset(T* owned = nullptr) {
    T* old = std::exchange(object_, owned);
    if (old) GOwnership<T>::release(old);
  }
  // Hands the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
  // For the out-parameters GLib calls fill in (GError**, gchar**).
  T** out() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

using GText = GPtr<char>;
using GErrorPtr = GPtr<GError>;

// The string's text, or `fallback` when there is none.
inline std::string text_of(const GText& text, const char* fallback = "") {
  return text ? text.get() : fallback;
}
// The error's message, or `fallback` when there is none.
inline std::string message_of(const GErrorPtr& error, const char* fallback = "Unknown error") {
  return error && error->message ? error->message : fallback;
}

}  // namespace corvane::shell
