// live/permissions.h
// The capture permissions a live session needs, behind one interface: the
// Linux realisation runs the capture program in its one-shot modes
// (LinuxPermissionService), tests use FakePermissionService
// (live/permissions_fake.h). The status's microphone value is kavro-desk's
// own microphone authorisation (live/microphone_permission.h), which
// replaces the capture program's; only the system-audio request reports the
// capture program's own. The calendar value is the calendar bridge's access
// (CalendarAccess, given by the composition root).
// Implementations are safe from any thread; their queries block while the
// capture program runs, so call them from the blocking pool or a command
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::live {

struct PermissionStatus {
  std::string microphone;    // "granted", "denied" or "notDetermined"
  std::string system_audio;  // JSON "systemAudio"
  std::string calendar;
  bool system_audio_required = true;  // JSON "systemAudioRequired"
  bool restart_required = false;      // JSON "restartRequired"

  // {"microphone", "systemAudio", "calendar", "systemAudioRequired", "restartRequired"}.
  OrderedJson to_json() const;
  friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};

// The capture program's report (its standard output, decoded lossily) as a
// status: the last non-blank line is parsed as JSON; a missing or non-text
// `microphone` / `systemAudio` reads "denied"; `restartRequired` only when
// it is a boolean. Errors: "sonotap returned no permission status",
// "invalid permission status: <parser text>".
Result<PermissionStatus> parse_permission_report(std::string_view stdout_text,
                                                 std::string calendar);

// The calendar access for events as a report text: 0 (not determined) and
// 4 (write only) "notDetermined", 1 (restricted) and 2 (denied) "denied",
// 3 (full access) "granted"; any other value "notDetermined".
std::string calendar_status_text(int raw_status);
// The desktop program's microphone authorisation (mic_permission's values)
// as a report text: 0 (not determined) "notDetermined", 1 (restricted) and 2
// (denied) "denied", 3 (authorised) "granted"; any other value
// "notDetermined".
std::string microphone_status_text(int raw_status);

// What a status query waits for at a moment: the capture program's report,
// the calendar's access (the session bus and the calendar service), or the
// desk's own microphone authorisation (the audio server).
enum class PermissionWait { kCaptureProgram, kCalendar, kMicrophone };

// What a query waits for, and since when: each step notes the request it
// sends as it sends it, so that a caller that waits for the steps can tell a
// part that does not answer (one request silent for long) from a busy
// machine (every request answered, the steps as a whole slow). Safe from
// any thread; `clock` outlives the watch.
class PermissionWatch {
 public:
  explicit PermissionWatch(const Clock& clock,
                           PermissionWait first = PermissionWait::kCaptureProgram);
  // A request to `what` goes out now: its silence counts from here.
  void waiting_for(PermissionWait what);
  // What the request under way waits for.
  PermissionWait what() const;
  // How long the request under way has been waiting.
  std::chrono::steady_clock::duration silent_for() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;                        // guards what_ and since_
  PermissionWait what_;                          // guarded by mu_
  std::chrono::steady_clock::time_point since_;  // guarded by mu_
};
// Shared between a query and a caller that may stop waiting for it first.
using PermissionWaitNote = std::shared_ptr<PermissionWatch>;

class PermissionService {
 public:
  virtual ~PermissionService() = default;
  // The current permissions without asking anything; the microphone is
  // kavro-desk's own authorisation.
  virtual Result<PermissionStatus> permission_status() = 0;
  // As permission_status(), noting in `waiting` each request as it goes out
  // (a realisation without steps of its own notes the capture program's).
  virtual Result<PermissionStatus> permission_status_noting(const PermissionWaitNote& waiting) {
    if (waiting) waiting->waiting_for(PermissionWait::kCaptureProgram);
    return permission_status();
  }
  // The microphone and system-audio statuses alone, as a recording's start
  // reads them: `calendar` is left empty, and nothing waits for the
  // calendar's access. Notes each request in `waiting`. A realisation whose
  // status has no calendar step of its own answers permission_status_noting's.
  virtual Result<PermissionStatus> capture_status_noting(const PermissionWaitNote& waiting) {
    return permission_status_noting(waiting);
  }
  // The capture program's system-audio request and its report, microphone
  // value included.
  virtual Result<PermissionStatus> request_system_audio() = 0;
  // As request_system_audio(), for a recording's start: noting its steps in
  // `waiting`, and without the calendar's access (`calendar` left empty),
  // which a start never uses.
  virtual Result<PermissionStatus> request_system_audio_noting(const PermissionWaitNote& waiting) {
    if (waiting) waiting->waiting_for(PermissionWait::kCaptureProgram);
    return request_system_audio();
  }
  // Asks for calendar access; the outcome shows in the next status. Nothing
  // to ask unless a realisation says otherwise.
  virtual void request_calendar_permission() {}
};

// The calendar bridge's side of the report (agents/calendar_bridge.h): its
// access as a raw status (0..4) and its request. Both block; either may be
// empty (then "notDetermined", and nothing is asked). A status that could not
// be had (the program ending first) fails the report with its text.
struct CalendarAccess {
  std::function<Result<int>()> authorization_status;
  std::function<void()> request_permission;
};

// Whether a query asks the calendar bridge for its access: the permission
// panes show it, a recording's start uses only the capture's permissions.
enum class CalendarPart { kAsked, kLeftOut };

// Runs `<sonotap> <option>` found by the companion-program lookup; the
// calendar value comes from `calendar`, and the status's microphone value
// from `microphone_authorization` (mic_permission's raw value; blocks; empty:
// "notDetermined").
class LinuxPermissionService final : public PermissionService {
 public:
  LinuxPermissionService(const AppPaths& paths, CalendarAccess calendar,
                         std::function<int()> microphone_authorization)
      : paths_(paths),
        calendar_(std::move(calendar)),
        microphone_authorization_(std::move(microphone_authorization)) {}
  Result<PermissionStatus> permission_status() override;
  Result<PermissionStatus> permission_status_noting(const PermissionWaitNote& waiting) override;
  Result<PermissionStatus> capture_status_noting(const PermissionWaitNote& waiting) override;
  Result<PermissionStatus> request_system_audio() override;
  Result<PermissionStatus> request_system_audio_noting(const PermissionWaitNote& waiting) override;
  void request_calendar_permission() override;

  // One run with `option` ("--permission-status" or "--request-system-audio"),
  // noting its steps in `waiting` when given; the calendar's access is asked
  // for unless `calendar` leaves it out (then `calendar` is empty).
  Result<PermissionStatus> run_permission_command(std::string_view option,
                                                  const PermissionWaitNote& waiting = nullptr,
                                                  CalendarPart calendar = CalendarPart::kAsked);

 private:
  Result<PermissionStatus> status_noting(const PermissionWaitNote& waiting, CalendarPart calendar);

  const AppPaths& paths_;
  CalendarAccess calendar_;
  std::function<int()> microphone_authorization_;
};

}  // namespace kavro::live
