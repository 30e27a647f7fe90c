// agents/calendar/desktop_calendars.cpp
#include "agents/calendar/desktop_calendars.h"

#include "agents/calendar/eds_calendar_store.h"
#include "agents/calendar/folder_calendar_store.h"

namespace kavro::agents::calendar {

std::unique_ptr<CalendarStore> DesktopCalendars::connect() {
  if (forced_folder_) return std::make_unique<FolderCalendarStore>(*forced_folder_, clock_);
  if (session_bus_ && eds_on_bus(*session_bus_)) return std::make_unique<EdsCalendarStore>(clock_);
  return std::make_unique<FolderCalendarStore>(fallback_folder_, clock_);
}

}  // namespace kavro::agents::calendar
