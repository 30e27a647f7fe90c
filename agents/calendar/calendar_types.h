// agents/calendar/calendar_types.h
// The records of the calendar module: the authorisation status, a calendar, an
// event to save, the proof of full access, and the module's error texts.
// Plain values; safe to copy across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::agents::calendar {

// With the platform's raw values (0..4); anything else reads as kNotDetermined.
enum class AuthStatus : int {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kFullAccess = 3,
  kWriteOnly = 4,
};

// "NotDetermined", "Restricted", "Denied", "FullAccess", "WriteOnly".
const char* auth_status_name(AuthStatus status);
AuthStatus auth_status_from_raw(int raw);

// A calendar of a store: its identifier (a folder name, a source's UID), its
// title, the title of the account it belongs to, and whether events may be
// added to it.
struct Calendar {
  std::string identifier;
  std::string title;
  std::optional<std::string> source_title;
  bool allows_modifications = false;
  friend bool operator==(const Calendar&, const Calendar&) = default;
};

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An event to save; `identifier` names an existing event to replace. `uid`
// is the UID a new event gets (a fresh one when absent); when the target
// calendar already holds an event with that UID, it is replaced, so saving
// the same event twice leaves one.
struct CalendarEvent {
  std::string title;
  std::optional<std::string> identifier;
  std::optional<std::string> uid;
  std::optional<std::string> notes;
  std::optional<std::string> calendar_id;
  std::optional<std::string> location;
  std::optional<Instant> start_date;
  std::optional<Instant> end_date;
  bool all_day = false;
};

// Proof that full access was granted; only a store's authorize() makes one.
class FullAccessToken {
 private:
  FullAccessToken() = default;
  friend class CalendarStore;
};

// The module's failures, as Status values whose message is the text below.
// Authorisation denial has the code kPermissionDenied; every other failure
// carries its kind's text.
inline constexpr char kAuthorizationDeniedText[] = "authorization denied";
inline constexpr char kAuthorizationRestrictedText[] = "authorization restricted by system policy";
Status authorization_denied();
Status authorization_restricted();
Status framework_error(std::string_view message);  // "EventKit framework error: ..."
Status event_not_found(std::string_view id);       // "event not found: ..."
Status calendar_not_found(std::string_view id);    // "calendar not found: ..."
Status save_failed(std::string_view message);      // "save failed: ..."

}  // namespace kavro::agents::calendar
