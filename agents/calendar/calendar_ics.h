// agents/calendar/calendar_ics.h
// One event as an iCalendar object (RFC 5545), written by libical: a
// VCALENDAR with VERSION and PRODID holding one VEVENT with UID, DTSTAMP,
// DTSTART, DTEND (both in UTC; the start's fraction of a second is dropped,
// the end's rounds up so the end stays after the start), SUMMARY and, when
// given, DESCRIPTION and LOCATION. An all-day event has DATE values. The
// texts go through ical_text; libical escapes them, folds lines at 75 octets
// and ends lines with CRLF.
// Pure functions; libical keeps no state between calls here.
#pragma once

#include <string>
#include <string_view>

#include "agents/calendar/calendar_types.h"
#include "base/status.h"

namespace kavro::agents::calendar {

// `text` as an iCalendar TEXT value may hold it (RFC 5545, 3.3.11): the C0
// control characters and DEL are dropped, except the line feed (written
// escaped as "\n") and the tab (white space, which TEXT allows).
std::string ical_text(std::string_view text);

// The whole file's text. `event` must have both dates (framework_error
// otherwise).
Result<std::string> event_to_ics(const CalendarEvent& event, std::string_view uid, Instant stamp);

}  // namespace kavro::agents::calendar
