// agents/calendar/calendar_ics.cpp
#include "agents/calendar/calendar_ics.h"

#include <libical/ical.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace kavro::agents::calendar {
namespace {

using std::chrono::ceil;
using std::chrono::floor;
using std::chrono::seconds;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

icaltimetype utc_time(std::chrono::sys_seconds t) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(t.time_since_epoch().count()), 0,
                                       icaltimezone_get_utc_timezone());
}

icaltimetype date_of(std::chrono::sys_seconds t) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(t.time_since_epoch().count()), 1,
                                       icaltimezone_get_utc_timezone());
}

}  // namespace

std::string ical_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

Result<std::string> event_to_ics(const CalendarEvent& event, std::string_view uid, Instant stamp) {
  if (!event.start_date) return framework_error("CalendarEvent.start_date is required");
  if (!event.end_date) return framework_error("CalendarEvent.end_date is required");

  Component cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Kavro//Kavro//EN"));
  icalcomponent* ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_component(cal.get(), ev);  // owned by cal from here
  const std::string uid_text(uid);
  icalcomponent_add_property(ev, icalproperty_new_uid(uid_text.c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utc_time(floor<seconds>(stamp))));
  const auto start = floor<seconds>(*event.start_date);
  const auto end = ceil<seconds>(*event.end_date);
  if (event.all_day) {
    using std::chrono::days;
    const auto first = floor<days>(start);
    auto last = ceil<days>(end);
    if (last <= first) last = first + days(1);
    icalcomponent_add_property(ev, icalproperty_new_dtstart(date_of(first)));
    icalcomponent_add_property(ev, icalproperty_new_dtend(date_of(last)));
  } else {
    icalcomponent_add_property(ev, icalproperty_new_dtstart(utc_time(start)));
    icalcomponent_add_property(ev, icalproperty_new_dtend(utc_time(end)));
  }
  icalcomponent_add_property(ev, icalproperty_new_summary(ical_text(event.title).c_str()));
  if (event.notes) {
    icalcomponent_add_property(ev, icalproperty_new_description(ical_text(*event.notes).c_str()));
  }
  if (event.location) {
    icalcomponent_add_property(ev, icalproperty_new_location(ical_text(*event.location).c_str()));
  }
  char* text = icalcomponent_as_ical_string_r(cal.get());
  if (text == nullptr) return save_failed(icalerror_strerror(icalerrno));
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace kavro::agents::calendar
