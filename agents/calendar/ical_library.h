// agents/calendar/ical_library.h
// libical (libical.so.3), opened by the first event written as iCalendar
// instead of at launch: libical brings ICU with it, and a launch writes no
// event. The functions calendar_ics.cpp calls are bound once for the
// process; safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(const IcalLibrary* ical, ical_library());
//   icalcomponent* calendar = ical->icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
#pragma once

#include <libical/ical.h>

#include "base/system_library.h"

namespace kavro::agents::calendar {

#define KAVRO_ICAL_FUNCTIONS(X)     \
  X(icalcomponent_add_component)    \
  X(icalcomponent_add_property)     \
  X(icalcomponent_as_ical_string_r) \
  X(icalcomponent_free)             \
  X(icalcomponent_new)              \
  X(icalerrno_return)               \
  X(icalerror_strerror)             \
  X(icalproperty_new_description)   \
  X(icalproperty_new_dtend)         \
  X(icalproperty_new_dtstamp)       \
  X(icalproperty_new_dtstart)       \
  X(icalproperty_new_location)      \
  X(icalproperty_new_prodid)        \
  X(icalproperty_new_summary)       \
  X(icalproperty_new_uid)           \
  X(icalproperty_new_version)       \
  X(icaltime_from_timet_with_zone)  \
  X(icaltimezone_get_utc_timezone)

struct IcalLibrary {
  KAVRO_ICAL_FUNCTIONS(KAVRO_SYSTEM_LIBRARY_MEMBER)
};

// The library, opened at the first call; every call after a failure gives
// the same failure ("The iCalendar library is not available: ...").
Result<const IcalLibrary*> ical_library();

// The table from the library `soname` (the loader behind ical_library, open
// for tests).
Result<IcalLibrary> load_ical_library(const char* soname);

}  // namespace kavro::agents::calendar
