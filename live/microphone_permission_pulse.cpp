// live/microphone_permission_pulse.cpp
// The libpulse handles of the microphone probe are wrapped here and nowhere else.
#include "live/microphone_permission_pulse.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>

#include <memory>

#include "manifest/app_config.h"

namespace kavro::live::mic_permission {
namespace {

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

enum class Outcome { kWaiting, kReady, kFailed };

}  // namespace

bool PulseServerProbe::reachable() {
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return false;
  std::unique_ptr<pa_context, ContextDeleter> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), manifest::kProductName));
  if (!context) return false;

  Outcome outcome = Outcome::kWaiting;
  pa_context_set_state_callback(
      context.get(),
      [](pa_context* c, void* data) {
        auto* out = static_cast<Outcome*>(data);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) *out = Outcome::kReady;
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) *out = Outcome::kFailed;
      },
      &outcome);
  if (pa_context_connect(context.get(), server_ ? server_->c_str() : nullptr,
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  // A server that accepts but never answers ends the wait at the limit.
  bool timed_out = false;
  pa_time_event* limit = pa_context_rttime_new(
      context.get(), pa_rtclock_now() + static_cast<pa_usec_t>(limit_.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        *static_cast<bool*>(data) = true;
      },
      &timed_out);
  while (outcome == Outcome::kWaiting && !timed_out) {
    if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) break;
  }
  if (limit != nullptr) pa_mainloop_get_api(loop.get())->time_free(limit);
  return outcome == Outcome::kReady;
}

}  // namespace kavro::live::mic_permission
