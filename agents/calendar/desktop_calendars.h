// agents/calendar/desktop_calendars.h
// Which calendar store a use gets, chosen anew at each connect(): the folder
// that KAVRO_CALENDAR_DIR names when it is set; else evolution-data-server
// when it is on the session bus (asked through the program's EdsPresence,
// which shares a look under way and passes over a bus that did not answer);
// else the iCalendar folder under the application data. Once the presence is
// closed (the program is ending) the store answers that no calendar is
// reached. Keeps no state but its arguments; connect() may be called from any
// thread (asking the bus blocks for up to a few seconds).
//
//   DesktopCalendars calendars(forced, paths_data / "calendars", session_bus_address(),
//                              presence, clock);
//   std::unique_ptr<CalendarStore> store = calendars.connect();
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/calendar/calendar_store.h"
#include "agents/calendar/eds_presence.h"
#include "base/clock.h"

namespace kavro::agents::calendar {

class DesktopCalendars final : public CalendarStoreBuilder {
 public:
  // `session_bus`: the address libecal will use (session_bus_address()), none
  // without a bus. `presence` and `clock` outlive the object and its stores.
  DesktopCalendars(std::optional<std::filesystem::path> forced_folder,
                   std::filesystem::path fallback_folder, std::optional<std::string> session_bus,
                   EdsPresence& presence, const Clock& clock)
      : forced_folder_(std::move(forced_folder)),
        fallback_folder_(std::move(fallback_folder)),
        session_bus_(std::move(session_bus)),
        presence_(presence),
        clock_(clock) {}

  std::unique_ptr<CalendarStore> connect() override;

 private:
  std::optional<std::filesystem::path> forced_folder_;
  std::filesystem::path fallback_folder_;
  std::optional<std::string> session_bus_;
  EdsPresence& presence_;
  const Clock& clock_;
};

}  // namespace kavro::agents::calendar
