// framework/gtk_handles.h
// RAII for the GLib/GObject handles of the GTK realisation. Included by the
// gtk_*.cpp files only. Not thread-safe beyond GObject's own reference counts.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace kavro::framework {

// Holds one reference to a GObject.
template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  static GRef adopt(T* p) { return GRef(p); }
  // Adds a reference of its own.
  static GRef share(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  ~GRef() { reset(); }
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// Owns a g_malloc'ed string.
class GChars {
 public:
  explicit GChars(gchar* s) : s_(s) {}
  ~GChars() { g_free(s_); }
  GChars(const GChars&) = delete;
  GChars& operator=(const GChars&) = delete;
  const char* get() const { return s_ ? s_ : ""; }
  bool null() const { return s_ == nullptr; }

 private:
  gchar* s_;
};

// Owns a parsed GUri.
struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

// Owns a NULL-terminated string vector.
struct GStrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*[], GStrvDeleter>;

// Owns a GError.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  ~GErrorPtr() {
    if (e_) g_error_free(e_);
  }
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  GError** out() { return &e_; }
  const char* message() const { return e_ ? e_->message : "unknown error"; }
  explicit operator bool() const { return e_ != nullptr; }

 private:
  GError* e_ = nullptr;
};

}  // namespace kavro::framework
