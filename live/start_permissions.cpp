// live/start_permissions.cpp
#include "live/start_permissions.h"

#include <atomic>
#include <future>
#include <memory>

#include "base/log.h"
#include "base/thread_cancel.h"
#include "live/live_events.h"
#include "live/permissions_panes.h"
#include "live/session_start.h"

namespace kavro::live {
namespace {

// One start's permission steps, shared between the start and the task on
// the blocking pool that runs them.
struct PermissionSteps {
  explicit PermissionSteps(const Clock& clock) : watch(std::make_shared<PermissionWatch>(clock)) {}
  PermissionWaitNote watch;
  // Set when the start stopped waiting: the steps still to come are not taken.
  std::atomic<bool> abandoned{false};
  std::promise<Status> done;
};

// Steps 4 to 7: the permissions, asked for when missing. Blocking pool.
// Only the microphone and system audio are read: reading the whole status,
// the calendar's access included, refused recordings on a desktop whose
// calendar service was slow to start (a fresh session bus on a busy
// machine) or never answered, for a status the start never looks at, and
// the abandoned look at the calendar then held up the program's quit.
Status ensure_permissions(LiveServices& services, const StartRequest& request,
                          PermissionSteps& steps) {
  const Status abandoned = Cancelled("the start stopped waiting for its permissions");
  KAVRO_ASSIGN_OR_RETURN(PermissionStatus first,
                         services.permissions.capture_status_noting(steps.watch));
  const bool wants_mic = request.wants_mic();
  if (wants_mic && first.microphone != "granted" && services.request_microphone_access) {
    if (steps.abandoned) return abandoned;
    steps.watch->waiting_for(PermissionWait::kMicrophone);
    (void)services.request_microphone_access();
  }
  if (first.system_audio != "granted") {
    if (steps.abandoned) return abandoned;
    (void)services.permissions.request_system_audio_noting(steps.watch);
  }
  if (steps.abandoned) return abandoned;
  KAVRO_ASSIGN_OR_RETURN(PermissionStatus second,
                         services.permissions.capture_status_noting(steps.watch));
  // A start that has answered already opens nothing.
  if (steps.abandoned) return abandoned;
  if (wants_mic && second.microphone != "granted") {
    open_privacy_pane_for_refusal(services.open_settings, "microphone");
    return FailedPrecondition(kMicrophonePermissionMissing);
  }
  if (second.system_audio != "granted") {
    open_privacy_pane_for_refusal(services.open_settings, "screen");
    return FailedPrecondition(kSystemAudioPermissionMissing);
  }
  return Status::Ok();
}

}  // namespace

// Every step waits on the audio server, the capture program's permission
// queries included (it asks nothing else). The limit is on the silence of
// the request under way, each step noting its request as it sends it: a
// limit on the steps as a whole refused starts on a busy machine where every
// request was answered, only late (two runs of the capture program and the
// microphone checks add up), with a message that named the audio server
// though it had not failed to answer. The wait is taken in
// short slices so that a program that is ending (the runtime's cancel flag)
// is not held up by it.
Status check_start_permissions(LiveServices& services, const StartRequest& request) {
  auto steps = std::make_shared<PermissionSteps>(services.clock);
  std::future<Status> answer = steps->done.get_future();
  services.blocking.post([&services, request, steps] {
    steps->done.set_value(ensure_permissions(services, request, *steps));
  });
  constexpr std::chrono::milliseconds kSlice{50};
  for (;;) {
    if (answer.wait_for(kSlice) == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        // The blocking pool dropped the steps without running them (ending).
        return Cancelled("the permission check was dropped before it ran");
      }
    }
    if (thread_cancel_requested()) {
      steps->abandoned = true;
      return Cancelled("the program is ending");
    }
    if (steps->watch->silent_for() >= services.permission_limit) break;
  }
  steps->abandoned = true;
  const std::string silent =
      permission_wait_message(steps->watch->what(), services.permission_limit);
  logging::log_warn(kLogTarget,
                    "Live translation start: a permission step had no answer within " +
                        describe_limit(services.permission_limit) + " (" + silent + ")");
  std::string message = kAudioServerSilent;
  message.replace(message.find("{}"), 2, describe_limit(services.permission_limit));
  return Status(StatusCode::kDeadlineExceeded, message);
}

}  // namespace kavro::live
