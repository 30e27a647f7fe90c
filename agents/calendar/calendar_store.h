// agents/calendar/calendar_store.h
// Where to-do events go: a calendar store, made anew for each use by a
// CalendarStoreBuilder and let go at its end. Realisations: the desktop's own
// calendar service, evolution-data-server (eds_calendar_store.h), and a
// folder of iCalendar files (folder_calendar_store.h) when there is none;
// DesktopCalendars (desktop_calendars.h) chooses between them. Tests use
// FakeCalendarStore (fake_calendar_store.h).
// Every call may block (disk, D-Bus): run them on the blocking pool. One store
// is used by one thread at a time; separate stores may be used from separate
// threads.
//
//   std::unique_ptr<CalendarStore> store = builder.connect();
//   KAVRO_ASSIGN_OR_RETURN(FullAccessToken token, store->authorize());
//   std::optional<Calendar> cal = store->default_calendar(token);
//   KAVRO_ASSIGN_OR_RETURN(std::string uid, store->save(token, event));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/calendar/calendar_types.h"
#include "base/status.h"

namespace kavro::agents::calendar {

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  // Which store this is, for the log: "evolution-data-server" or
  // "the iCalendar folder <path>".
  virtual std::string name() const = 0;

  // The access to events the store has now, without asking for it.
  virtual AuthStatus authorization_status() = 0;
  // Full access, asking for it when it is not yet decided. Errors:
  // authorization_denied(), authorization_restricted(), framework_error().
  virtual Result<FullAccessToken> authorize() = 0;

  // The enabled calendars, in a stable order; none when they cannot be read.
  virtual std::vector<Calendar> lists() = 0;
  // The calendar new events go to, when there is one that takes events.
  virtual std::optional<Calendar> default_calendar(const FullAccessToken& token) = 0;

  // Writes the event and returns its identifier (its UID). With
  // `calendar_id` the event goes into that calendar (calendar_not_found when
  // there is none); without it a new event goes into the default calendar
  // (framework_error "no default Calendar configured") and an existing one
  // stays where it is. Errors: framework_error for a missing date,
  // event_not_found, calendar_not_found, save_failed with the cause.
  virtual Result<std::string> save(const FullAccessToken& token, const CalendarEvent& event) = 0;

  // The folder a calendar's event files sit in, for a store of files; none
  // for a calendar service.
  virtual std::optional<std::filesystem::path> folder_of(const Calendar& calendar) const = 0;

 protected:
  // For the realisations' authorize().
  static FullAccessToken grant_full_access() { return FullAccessToken(); }
};

// Makes a store for one use. Making one does not fail; a store that cannot
// reach its calendars says so from its calls.
class CalendarStoreBuilder {
 public:
  virtual ~CalendarStoreBuilder() = default;
  virtual std::unique_ptr<CalendarStore> connect() = 0;
};

}  // namespace kavro::agents::calendar
