// agents/calendar/calendar_types.cpp
#include "agents/calendar/calendar_types.h"

#include <string>

namespace kavro::agents::calendar {

// The switch covers every enumerator; the return after it is reached only by a value cast from
// outside 0..4, which reads like kNotDetermined.
const char* auth_status_name(AuthStatus status) {
  switch (status) {
    case AuthStatus::kNotDetermined:
      return "NotDetermined";
    case AuthStatus::kRestricted:
      return "Restricted";
    case AuthStatus::kDenied:
      return "Denied";
    case AuthStatus::kFullAccess:
      return "FullAccess";
    case AuthStatus::kWriteOnly:
      return "WriteOnly";
  }
  return "NotDetermined";
}

// Raw values map one to one onto the enumerators, for example 3 gives kFullAccess, while -1 or 5
// give kNotDetermined instead of an unnamed enum value.
AuthStatus auth_status_from_raw(int raw) {
  return raw >= 0 && raw <= 4 ? static_cast<AuthStatus>(raw) : AuthStatus::kNotDetermined;
}

Status authorization_denied() {
  return Status(StatusCode::kPermissionDenied, kAuthorizationDeniedText);
}
Status authorization_restricted() {
  return Status(StatusCode::kFailedPrecondition, kAuthorizationRestrictedText);
}
// Every store uses this one prefix, so framework_error("x") reads "EventKit framework error: x".
Status framework_error(std::string_view message) {
  return Error("EventKit framework error: " + std::string(message));
}
Status event_not_found(std::string_view id) {
  return NotFound("event not found: " + std::string(id));
}
Status calendar_not_found(std::string_view id) {
  return NotFound("calendar not found: " + std::string(id));
}
Status save_failed(std::string_view message) {
  return Error("save failed: " + std::string(message));
}

}  // namespace kavro::agents::calendar
