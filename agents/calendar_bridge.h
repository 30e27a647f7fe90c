// agents/calendar_bridge.h
// Adding a to-do to the user's calendar as a timed event, and the calendar
// access that the permission commands ask for and report. Each call connects
// a calendar store (agents/calendar/calendar_store.h): on this desktop
// evolution-data-server, or the iCalendar folder without it
// (agents/calendar/desktop_calendars.h). The event's identifier and times are
// written back into the to-do. Every call blocks (disk, D-Bus): run it on the
// blocking pool. No state is kept between calls (but the bus's silence, which
// the program's EdsPresence remembers); the to-do is read before and
// patched after the event is written, member by member, without a lock of its
// own (the last writer wins).
//
//   KAVRO_ASSIGN_OR_RETURN(auto calendars, agents::desktop_calendars(
//                              paths, std::getenv("KAVRO_CALENDAR_DIR"), presence, clock));
//   Result<Json> todo = agents::todo_add_to_calendar(
//       {paths, *calendars, clock}, {todo_id, title, source, start, end}, confirmed);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/calendar/calendar_store.h"
#include "agents/calendar/eds_presence.h"
#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::agents {

// Where the iCalendar folder store keeps its calendars: `override_dir` when
// it is set and not empty (from KAVRO_CALENDAR_DIR), else
// "<app data>/calendars".
Result<std::filesystem::path> calendar_root(const AppPaths& paths, const char* override_dir);

// The stores of this desktop: the folder `override_dir` when it is set and not
// empty; else evolution-data-server when `presence` finds it on the session
// bus; else the folder "<app data>/calendars". `presence` (the program's one)
// and `clock` outlive the builder.
Result<std::unique_ptr<calendar::CalendarStoreBuilder>> desktop_calendars(
    const AppPaths& paths, const char* override_dir, calendar::EdsPresence& presence,
    const Clock& clock);

// The UID of the event a to-do becomes, the same in every store: a name-based
// UUID (RFC 4122, version 5) of the to-do id. Adding a to-do again replaces
// its event instead of making a second one.
std::string todo_event_uid(std::string_view todo_id);

struct CalendarContext {
  const AppPaths& paths;
  calendar::CalendarStoreBuilder& calendars;
  const Clock& clock;
};

struct CalendarRequest {
  std::string todo_id;
  std::string title;
  std::optional<std::string> source_title;
  std::string start_at;  // RFC 3339 with an offset, kept exactly as sent
  std::string end_at;
};

// "Calendar events can only be created after explicit confirmation" unless
// `confirmed`; touches nothing.
Status check_calendar_confirmation(bool confirmed);

// The command's body: refuses an unconfirmed call ("Calendar events can only
// be created after explicit confirmation") before anything is touched, then
// add_todo_to_system_calendar.
Result<Json> todo_add_to_calendar(const CalendarContext& context, const CalendarRequest& request,
                                  bool confirmed);

// The three steps of add_todo_to_system_calendar, for a caller that runs the
// calendar's step elsewhere than the other two (the program runs it where
// nothing that must end waits for it, base/uncancellable_calls.h).
//
//   KAVRO_ASSIGN_OR_RETURN(calendar::CalendarEvent event, todo_calendar_event(paths, request));
//   KAVRO_ASSIGN_OR_RETURN(SavedTodoEvent saved, save_todo_event(calendars, event));
//   return record_todo_event(paths, clock, request, saved);

// Where a to-do's event went, for the answer.
struct SavedTodoEvent {
  std::string event_id;
  Json destination;  // "calendarDestination" (below)
};

// Reads the to-do and checks the request: the event to save, or "Todo title
// is required", a time's text, or the store's text. Touches no calendar.
Result<calendar::CalendarEvent> todo_calendar_event(const AppPaths& paths,
                                                    const CalendarRequest& request);
// Connects a store from `calendars`, is granted access, chooses the calendar
// and saves `event` into it: the access texts, the no-writable-calendar and
// save texts. Blocks on the calendar service; touches no to-do.
Result<SavedTodoEvent> save_todo_event(calendar::CalendarStoreBuilder& calendars,
                                       calendar::CalendarEvent event);
// Patches the to-do with the saved event and answers as
// add_todo_to_system_calendar.
Result<Json> record_todo_event(const AppPaths& paths, const Clock& clock,
                               const CalendarRequest& request, const SavedTodoEvent& saved);

// Writes the event (UID todo_event_uid) and patches the to-do with
// calendarEventId, calendarAddedAt, calendarStartAt, calendarEndAt and
// updatedAt; returns the patched record, or, when no to-do has that id,
// {id and the five members} with nothing stored. The answer also carries,
// not stored, where the event went: "calendarDestination" is
// {"kind": "calendar", "title": <the calendar's title>} for a calendar
// service, {"kind": "folder", "path": <the calendar's folder>} for files.
// Errors: "Todo title is required", "Calendar start time must be an ISO-8601
// timestamp", "Calendar end time must be an ISO-8601 timestamp", "Calendar
// end time must be later than start time", the access texts, the
// no-writable-calendar and save texts, or the store's text.
Result<Json> add_todo_to_system_calendar(const CalendarContext& context,
                                         const CalendarRequest& request);

// Asks for calendar access; a failure is only logged.
void request_calendar_permission(calendar::CalendarStoreBuilder& calendars);

// The calendar access for events as the permission report's raw value
// (0 not determined, 1 restricted, 2 denied, 3 full access, 4 write only).
int calendar_authorization_status(calendar::CalendarStoreBuilder& calendars);

}  // namespace kavro::agents
