// live/permissions_panes.cpp
#include "live/permissions_panes.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "base/log.h"

namespace kavro::live {
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string_view privacy_pane_kind(std::string_view kind) {
  if (kind == "microphone" || kind == "calendar") return kind;
  return "screen";
}

Status open_privacy_pane(const SettingsOpenFn& open_settings, std::string_view kind) {
  if (!open_settings) return Unavailable("The settings cannot be opened in this build");
  return open_settings(privacy_pane_kind(kind));
}

Status open_privacy_pane(LiveServices& services, std::string_view kind) {
  return open_privacy_pane(services.open_settings, kind);
}

void open_privacy_pane_for_refusal(const SettingsOpenFn& open_settings, std::string_view kind) {
  const Status opened = open_privacy_pane(open_settings, kind);
  if (!opened.ok()) {
    logging::log_warn(logging::kRootTarget,
                      "The settings could not be opened: " + opened.message());
  }
}

std::string permission_wait_message(PermissionWait what, std::chrono::milliseconds limit) {
  const std::string within = " within " + describe_limit(limit);
  switch (what) {
    case PermissionWait::kCalendar:
      return "the calendar status did not come" + within +
             ": the session bus or the calendar service does not answer";
    case PermissionWait::kMicrophone:
      return "the microphone status did not come" + within + ": the audio server does not answer";
    case PermissionWait::kCaptureProgram:
      break;
  }
  return "sonotap did not report the permission status" + within;
}

namespace {

constexpr char kDroppedText[] = "the permission query was dropped before it ran";

// What a query waits for, and since when: only that is read from this clock.
const Clock& wait_clock() {
  static const SystemClock clock;
  return clock;
}

// Runs `query` on `blocking`, noting its steps, and waits at most `limit`.
Result<PermissionStatus> query_within(
    TaskRunner& blocking, std::chrono::milliseconds limit,
    std::function<Result<PermissionStatus>(const PermissionWaitNote&)> query) {
  auto answer = std::make_shared<std::promise<Result<PermissionStatus>>>();
  std::future<Result<PermissionStatus>> future = answer->get_future();
  // The limit is on the whole query, which holds the caller.
  auto waiting = std::make_shared<PermissionWatch>(wait_clock());
  blocking.post([query = std::move(query), answer, waiting] { answer->set_value(query(waiting)); });
  if (future.wait_for(limit) != std::future_status::ready) {
    // Named by what the query waits for: the capture program may have
    // answered long ago while a bus still keeps the calendar's status.
    return Status(StatusCode::kDeadlineExceeded, permission_wait_message(waiting->what(), limit));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The blocking pool dropped the query without running it (shutting down).
    return Cancelled(kDroppedText);
  }
}

// One asked status, shared by the query and the limit's timer: the first of
// the two to come answers.
class AskedStatus {
 public:
  explicit AskedStatus(std::function<void(Result<PermissionStatus>)> answer)
      : answer_(std::move(answer)) {}
  AskedStatus(const AskedStatus&) = delete;
  AskedStatus& operator=(const AskedStatus&) = delete;

  void give(Result<PermissionStatus> status) {
    if (answered_.exchange(true)) return;
    answer_(std::move(status));
  }

  const PermissionWaitNote waiting = std::make_shared<PermissionWatch>(wait_clock());

 private:
  const std::function<void(Result<PermissionStatus>)> answer_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void ask_permission_status(PermissionService& service, TaskRunner& blocking, TaskRunner& timers,
                           std::chrono::milliseconds limit,
                           std::function<void(Result<PermissionStatus>)> answer) {
  auto asked = std::make_shared<AskedStatus>(std::move(answer));
  // A query that a stopping runner drops unstarted says so as it goes, while
  // the runner stops; a timer dropped with its runtime says nothing, as it
  // may go only with the App.
  std::shared_ptr<void> dropped(nullptr, [asked](void*) { asked->give(Cancelled(kDroppedText)); });
  blocking.post([&service, asked, dropped] {
    asked->give(service.permission_status_noting(asked->waiting));
  });
  timers.post_after(limit, [asked, limit] {
    asked->give(Status(StatusCode::kDeadlineExceeded,
                       permission_wait_message(asked->waiting->what(), limit)));
  });
}

Result<PermissionStatus> live_translation_permissions(PermissionService& service,
                                                      TaskRunner& blocking,
                                                      std::chrono::milliseconds limit) {
  return query_within(blocking, limit, [&service](const PermissionWaitNote& waiting) {
    return service.permission_status_noting(waiting);
  });
}

Result<PermissionStatus> capture_permissions(PermissionService& service, TaskRunner& blocking,
                                             std::chrono::milliseconds limit) {
  return query_within(blocking, limit, [&service](const PermissionWaitNote& waiting) {
    return service.capture_status_noting(waiting);
  });
}

Result<PermissionStatus> live_translation_request_permission(
    PermissionService& service, const std::function<int()>& request_microphone_access,
    const SettingsOpenFn& open_settings, std::string_view kind) {
  if (kind == "systemAudio") {
    KAVRO_ASSIGN_OR_RETURN(PermissionStatus status, service.request_system_audio());
    // The status is the answer; settings that cannot open are only logged.
    if (status.system_audio != "granted") open_privacy_pane_for_refusal(open_settings, "screen");
    return status;
  }
  if (kind == "microphone") {
    if (request_microphone_access) (void)request_microphone_access();
    return service.permission_status();
  }
  if (kind == "calendar") {
    service.request_calendar_permission();
    return service.permission_status();
  }
  return InvalidArgument("permission kind must be microphone, systemAudio or calendar");
}

OrderedJson live_translation_audio_devices() {
  OrderedJson j;
  j["defaultInput"] = nullptr;
  j["defaultOutput"] = nullptr;
  j["inputs"] = OrderedJson::array();
  j["outputs"] = OrderedJson::array();
  return j;
}

}  // namespace kavro::live
