// live/microphone_permission_pulse.cpp
// The libpulse handles of the microphone probe are wrapped here and nowhere else.
#include "live/microphone_permission_pulse.h"

#include <memory>

#include "base/log.h"
#include "base/thread_cancel.h"
#include "live/pulse_library.h"
#include "manifest/app_config.h"

namespace kavro::live::mic_permission {
namespace {

constexpr char kProbeLogTarget[] = "kavro_desk::live_translation::microphone";

enum class Outcome { kWaiting, kReady, kFailed };

struct ProbeState {
  const PulseLibrary* pa;
  Outcome outcome = Outcome::kWaiting;
};

}  // namespace

bool PulseServerProbe::reachable() {
  Result<const PulseLibrary*> library = pulse_library();
  if (!library.ok()) {
    logging::log_warn(kProbeLogTarget, "cannot ask the audio server: " + library.error());
    return false;
  }
  const PulseLibrary* pa = *library;
  std::unique_ptr<pa_mainloop, PulseMainloopDeleter> loop(pa->pa_mainloop_new(),
                                                          PulseMainloopDeleter{pa});
  if (!loop) return false;
  std::unique_ptr<pa_context, PulseContextDeleter> context(
      pa->pa_context_new(pa->pa_mainloop_get_api(loop.get()), manifest::kProductName),
      PulseContextDeleter{pa});
  if (!context) return false;

  ProbeState state{pa};
  pa->pa_context_set_state_callback(
      context.get(),
      [](pa_context* c, void* data) {
        auto* probe = static_cast<ProbeState*>(data);
        const pa_context_state_t now = probe->pa->pa_context_get_state(c);
        if (now == PA_CONTEXT_READY) probe->outcome = Outcome::kReady;
        if (now == PA_CONTEXT_FAILED || now == PA_CONTEXT_TERMINATED) {
          probe->outcome = Outcome::kFailed;
        }
      },
      &state);
  if (pa->pa_context_connect(context.get(), server_ ? server_->c_str() : nullptr,
                             PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  // A server that accepts but never answers ends the wait at the limit.
  bool timed_out = false;
  pa_time_event* limit = pa->pa_context_rttime_new(
      context.get(), pa->pa_rtclock_now() + static_cast<pa_usec_t>(limit_.count()) * 1000,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        *static_cast<bool*>(data) = true;
      },
      &timed_out);
  // Each round waits a tenth of a second at most, so a program that is
  // ending (the runtime's cancel flag) does not wait out the limit here.
  constexpr int kRoundUsec = 100000;
  while (state.outcome == Outcome::kWaiting && !timed_out && !thread_cancel_requested()) {
    if (pa->pa_mainloop_prepare(loop.get(), kRoundUsec) < 0 ||
        pa->pa_mainloop_poll(loop.get()) < 0 || pa->pa_mainloop_dispatch(loop.get()) < 0) {
      break;
    }
  }
  if (limit != nullptr) pa->pa_mainloop_get_api(loop.get())->time_free(limit);
  return state.outcome == Outcome::kReady;
}

}  // namespace kavro::live::mic_permission
