// agents/calendar/calendar_ics.cpp
#include "agents/calendar/calendar_ics.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "agents/calendar/ical_library.h"

namespace kavro::agents::calendar {
namespace {

using std::chrono::ceil;
using std::chrono::floor;
using std::chrono::seconds;

// Frees through the same loaded library that made the component, so a Component keeps a pointer to
// that IcalLibrary; freeing the VCALENDAR also frees the VEVENT added under it.
struct ComponentFree {
  const IcalLibrary* ical;
  void operator()(icalcomponent* c) const { ical->icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// The instant `t` as a UTC date-time, or as its date when `date_only`.
icaltimetype utc_time(const IcalLibrary& ical, std::chrono::sys_seconds t, bool date_only) {
  // The whole seconds since the epoch become a UTC time; with the date flag set to 1 libical keeps
  // only the day, so the hour, minute and second of `t` are dropped.
  return ical.icaltime_from_timet_with_zone(static_cast<time_t>(t.time_since_epoch().count()),
                                            date_only ? 1 : 0,
                                            ical.icaltimezone_get_utc_timezone());
}

}  // namespace

std::string ical_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass untouched, so UTF-8 sequences stay whole; for example "a\rb\n"
    // becomes "ab\n".
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

Result<std::string> event_to_ics(const CalendarEvent& event, std::string_view uid, Instant stamp) {
  // The dates are checked before libical is loaded, so a missing date reads as framework_error
  // even when the library cannot be had.
  if (!event.start_date) return framework_error("CalendarEvent.start_date is required");
  if (!event.end_date) return framework_error("CalendarEvent.end_date is required");
  Result<const IcalLibrary*> library = ical_library();
  if (!library.ok()) return save_failed(library.status().message());
  const IcalLibrary& ical = **library;

  // The component is freed on every return below, including the failure after rendering.
  Component cal(ical.icalcomponent_new(ICAL_VCALENDAR_COMPONENT), ComponentFree{&ical});
  ical.icalcomponent_add_property(cal.get(), ical.icalproperty_new_version("2.0"));
  ical.icalcomponent_add_property(cal.get(), ical.icalproperty_new_prodid("-//Kavro//Kavro//EN"));
  icalcomponent* ev = ical.icalcomponent_new(ICAL_VEVENT_COMPONENT);
  ical.icalcomponent_add_component(cal.get(), ev);  // owned by cal from here
  const std::string uid_text(uid);
  ical.icalcomponent_add_property(ev, ical.icalproperty_new_uid(uid_text.c_str()));
  ical.icalcomponent_add_property(
      ev, ical.icalproperty_new_dtstamp(utc_time(ical, floor<seconds>(stamp), false)));
  const auto start = floor<seconds>(*event.start_date);
  const auto end = ceil<seconds>(*event.end_date);
  if (event.all_day) {
    using std::chrono::days;
    // Days are UTC days, because sys_time counts from midnight UTC; an event from 09:00 to 17:00
    // of one day gives first = that midnight and last = the next midnight.
    const auto first = floor<days>(start);
    auto last = ceil<days>(end);
    // An event that starts and ends at the same midnight would give last == first, an empty span;
    // it is widened to the one day.
    if (last <= first) last = first + days(1);
    ical.icalcomponent_add_property(ev, ical.icalproperty_new_dtstart(utc_time(ical, first, true)));
    ical.icalcomponent_add_property(ev, ical.icalproperty_new_dtend(utc_time(ical, last, true)));
  } else {
    ical.icalcomponent_add_property(ev,
                                    ical.icalproperty_new_dtstart(utc_time(ical, start, false)));
    ical.icalcomponent_add_property(ev, ical.icalproperty_new_dtend(utc_time(ical, end, false)));
  }
  ical.icalcomponent_add_property(ev,
                                  ical.icalproperty_new_summary(ical_text(event.title).c_str()));
  if (event.notes) {
    ical.icalcomponent_add_property(
        ev, ical.icalproperty_new_description(ical_text(*event.notes).c_str()));
  }
  if (event.location) {
    ical.icalcomponent_add_property(
        ev, ical.icalproperty_new_location(ical_text(*event.location).c_str()));
  }
  // The returned text is a heap copy owned by the caller, which is why it is freed with std::free
  // once copied; null means rendering failed, and the cause is read from libical's error number.
  char* text = ical.icalcomponent_as_ical_string_r(cal.get());
  if (text == nullptr) return save_failed(ical.icalerror_strerror(*ical.icalerrno_return()));
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace kavro::agents::calendar
