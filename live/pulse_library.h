// live/pulse_library.h
// The PulseAudio client library (libpulse.so.0), opened on the first probe or
// sample instead of at launch: libpulse brings X11, xcb, libsndfile and its
// codecs with it, and a launch needs none of them. The functions the live
// subsystem calls are bound once for the process; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const PulseLibrary* pa, pulse_library());
//   pa_mainloop* loop = pa->pa_mainloop_new();
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>

#include "base/system_library.h"

namespace kavro::live {

#define KAVRO_PULSE_FUNCTIONS(X)            \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_errno)                       \
  X(pa_context_get_server_info)             \
  X(pa_context_get_sink_input_info_list)    \
  X(pa_context_get_source_info_by_name)     \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_new)                         \
  X(pa_context_rttime_new)                  \
  X(pa_context_set_state_callback)          \
  X(pa_context_unref)                       \
  X(pa_mainloop_dispatch)                   \
  X(pa_mainloop_free)                       \
  X(pa_mainloop_get_api)                    \
  X(pa_mainloop_iterate)                    \
  X(pa_mainloop_new)                        \
  X(pa_mainloop_poll)                       \
  X(pa_mainloop_prepare)                    \
  X(pa_operation_cancel)                    \
  X(pa_operation_get_state)                 \
  X(pa_operation_unref)                     \
  X(pa_proplist_gets)                       \
  X(pa_rtclock_now)                         \
  X(pa_strerror)

struct PulseLibrary {
  KAVRO_PULSE_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The handles' deleters, for unique_ptr.
struct PulseMainloopDeleter {
  const PulseLibrary* pa;
  void operator()(pa_mainloop* m) const { pa->pa_mainloop_free(m); }
};
struct PulseContextDeleter {
  const PulseLibrary* pa;
  void operator()(pa_context* c) const {
    pa->pa_context_disconnect(c);
    pa->pa_context_unref(c);
  }
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The PulseAudio client library is not available: ...").
Result<const PulseLibrary*> pulse_library();

}  // namespace kavro::live
