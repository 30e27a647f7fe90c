// live/permissions.cpp
#include "live/permissions.h"

#include <chrono>

#include "base/ascii_text.h"
#include "base/json_parse.h"
#include "base/path_text.h"
#include "base/process.h"
#include "live/capture_client.h"

namespace kavro::live {
// The members go in the order listed, and the two flags become JSON booleans.
OrderedJson PermissionStatus::to_json() const {
  return OrderedJson{{"microphone", microphone},
                     {"systemAudio", system_audio},
                     {"calendar", calendar},
                     {"systemAudioRequired", system_audio_required},
                     {"restartRequired", restart_required}};
}

namespace {

// The word for an authorisation status as the system numbers it (0 not
// determined, 1 restricted, 2 denied, 3 granted).
std::string authorization_word(int raw_status) {
  // Restricted (1) and denied (2) both read "denied". Zero, 4, negative values and anything above
  // 3 fall through to "notDetermined".
  switch (raw_status) {
    case 1:
    case 2:
      return "denied";
    case 3:
      return "granted";
    default:
      return "notDetermined";
  }
}

}  // namespace

// Both report texts share one mapping, so a change to authorization_word changes the calendar and
// microphone texts together.
std::string calendar_status_text(int raw_status) { return authorization_word(raw_status); }

std::string microphone_status_text(int raw_status) { return authorization_word(raw_status); }

Result<PermissionStatus> parse_permission_report(std::string_view stdout_text,
                                                 std::string calendar) {
  // Scans from the end. Each round takes the text after the last newline of `rest`, drops one
  // trailing carriage return, and keeps the line if it is not blank; otherwise `rest` shrinks to
  // before that newline. Example: "log\n{...}\r\n  " first tries "  ", then "{...}", and stops
  // there.
  const std::string text = utf8_lossy(stdout_text);
  std::optional<std::string_view> report;
  std::string_view rest(text);
  for (;;) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_ascii_blank(line)) {
      report = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  // Reached when the whole text, or every line of it, is blank.
  if (!report) return Error("sonotap returned no permission status");
  // Earlier lines are never looked at, so whatever the program prints before its last line is
  // ignored.
  Result<Json> read = parse_json(*report);
  if (!read.ok()) return Error("invalid permission status: " + read.status().message());
  const Json parsed = std::move(*read);
  // A missing key, a non-text value, or JSON that is not an object all read "denied".
  auto text_member = [&](const char* key) -> std::string {
    if (parsed.is_object()) {
      auto it = parsed.find(key);
      if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return "denied";
  };
  PermissionStatus status;
  status.microphone = text_member("microphone");
  status.system_audio = text_member("systemAudio");
  status.calendar = std::move(calendar);
  // The report's own systemAudioRequired is not read; every parsed status says true.
  status.system_audio_required = true;
  if (parsed.is_object()) {
    auto it = parsed.find("restartRequired");
    // True only for the boolean true: a text "true" or the number 1 stays false, as does any
    // report that is not an object.
    status.restart_required = it != parsed.end() && it->is_boolean() && it->get<bool>();
  }
  return status;
}

// since_ starts at construction, so silent_for() counts from here until the first waiting_for().
PermissionWatch::PermissionWatch(const Clock& clock, PermissionWait first)
    : clock_(clock), what_(first), since_(clock.steady_now()) {}

void PermissionWatch::waiting_for(PermissionWait what) {
  // The clock is read before the lock is taken. what_ and since_ change together under mu_, so a
  // reader never sees a new step paired with the old start.
  const auto now = clock_.steady_now();
  std::lock_guard lock(mu_);
  what_ = what;
  since_ = now;
}

PermissionWait PermissionWatch::what() const {
  std::lock_guard lock(mu_);
  return what_;
}

// Measured from the last waiting_for() or from construction; an answer does not reset it.
std::chrono::steady_clock::duration PermissionWatch::silent_for() const {
  const auto now = clock_.steady_now();
  std::lock_guard lock(mu_);
  return now - since_;
}

namespace {

// A null note means that nobody watches, and the step goes unnoted.
void note(const PermissionWaitNote& waiting, PermissionWait what) {
  if (waiting) waiting->waiting_for(what);
}

}  // namespace

Result<PermissionStatus> LinuxPermissionService::run_permission_command(
    std::string_view option, const PermissionWaitNote& waiting, CalendarPart calendar_part) {
  note(waiting, PermissionWait::kCaptureProgram);
  // A failed lookup returns before any child starts, with kCaptureProgram still noted.
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path program, capture_program_path(paths_));
  ProcessOptions options;
  options.argv = {program.string(), std::string(option)};
  options.stdout_mode = Stdio::kCapture;
  options.stderr_mode = Stdio::kCapture;
  // The request mode may wait for the audio server; the command's own limit
  // is the caller's, this one only keeps a stuck child from living forever.
  options.timeout = std::chrono::seconds(90);
  // Only the captured standard output is parsed below; standard error is captured but not read
  // here.
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok()) return Error("failed to run sonotap: " + out.error());
  // Here the calendar text is empty, and kCalendar is never noted.
  if (calendar_part == CalendarPart::kLeftOut) return parse_permission_report(out->stdout_text, "");
  note(waiting, PermissionWait::kCalendar);
  // Without a status function this reads 0, "notDetermined". A failed status returns its error,
  // and the capture report is dropped.
  KAVRO_ASSIGN_OR_RETURN(const int calendar, calendar_.authorization_status
                                                 ? calendar_.authorization_status()
                                                 : Result<int>(0));
  return parse_permission_report(out->stdout_text, calendar_status_text(calendar));
}

void LinuxPermissionService::request_calendar_permission() {
  if (calendar_.request_permission) calendar_.request_permission();
}

Result<PermissionStatus> LinuxPermissionService::permission_status() {
  return permission_status_noting(nullptr);
}

Result<PermissionStatus> LinuxPermissionService::permission_status_noting(
    const PermissionWaitNote& waiting) {
  return status_noting(waiting, CalendarPart::kAsked);
}

Result<PermissionStatus> LinuxPermissionService::capture_status_noting(
    const PermissionWaitNote& waiting) {
  return status_noting(waiting, CalendarPart::kLeftOut);
}

Result<PermissionStatus> LinuxPermissionService::status_noting(const PermissionWaitNote& waiting,
                                                               CalendarPart calendar) {
  // The capture program's microphone value is overwritten below. kMicrophone is noted last because
  // that call may block on the audio server.
  KAVRO_ASSIGN_OR_RETURN(PermissionStatus status,
                         run_permission_command("--permission-status", waiting, calendar));
  note(waiting, PermissionWait::kMicrophone);
  status.microphone =
      microphone_status_text(microphone_authorization_ ? microphone_authorization_() : 0);
  return status;
}

Result<PermissionStatus> LinuxPermissionService::request_system_audio() {
  // Keeps the capture program's own microphone value, asks for the calendar's access, and notes
  // nothing.
  return run_permission_command("--request-system-audio");
}

Result<PermissionStatus> LinuxPermissionService::request_system_audio_noting(
    const PermissionWaitNote& waiting) {
  return run_permission_command("--request-system-audio", waiting, CalendarPart::kLeftOut);
}

}  // namespace kavro::live
