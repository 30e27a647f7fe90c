// agents/calendar/glib_handles.h
// RAII for the GLib handles the calendar's bus code holds: object and
// variant references, and a main context made thread-default for a scope.
// Header only; each value belongs to the thread that made it.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace kavro::agents::calendar {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// A main context of our own, thread-default while the scope lives.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace kavro::agents::calendar
