// agents/calendar/desktop_calendars.h
// Which calendar store a use gets, chosen anew at each connect(): the folder
// that KAVRO_CALENDAR_DIR names when it is set; else evolution-data-server
// when it is on the session bus; else the iCalendar folder under the
// application data. Keeps no state but its arguments; connect() may be called
// from any thread (asking the bus blocks for up to a few seconds).
//
//   DesktopCalendars calendars(forced, paths_data / "calendars", session_bus_address(), clock);
//   std::unique_ptr<CalendarStore> store = calendars.connect();
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/calendar/calendar_store.h"
#include "base/clock.h"

namespace kavro::agents::calendar {

class DesktopCalendars final : public CalendarStoreBuilder {
 public:
  // `session_bus`: the address libecal will use (session_bus_address()), none
  // without a bus. `clock` outlives the object and its stores.
  DesktopCalendars(std::optional<std::filesystem::path> forced_folder,
                   std::filesystem::path fallback_folder, std::optional<std::string> session_bus,
                   const Clock& clock)
      : forced_folder_(std::move(forced_folder)),
        fallback_folder_(std::move(fallback_folder)),
        session_bus_(std::move(session_bus)),
        clock_(clock) {}

  std::unique_ptr<CalendarStore> connect() override;

 private:
  std::optional<std::filesystem::path> forced_folder_;
  std::filesystem::path fallback_folder_;
  std::optional<std::string> session_bus_;
  const Clock& clock_;
};

}  // namespace kavro::agents::calendar
