// agents/calendar_bridge.h
// Adding a to-do to the user's calendar as a timed event, and the calendar
// access that the permission commands ask for and report. The event goes into
// the calendar store (agents/calendar/calendar_store.h) under the calendar
// root; the event's identifier and times are written back into the to-do.
// Every call blocks on the disk: run it on the blocking pool. No state is kept
// between calls; the to-do is read before and patched after the event is
// written, member by member, without a lock of its own (the last writer wins).
//
//   KAVRO_ASSIGN_OR_RETURN(std::filesystem::path root,
//                          agents::calendar_root(paths, std::getenv("KAVRO_CALENDAR_DIR")));
//   Result<Json> todo = agents::todo_add_to_calendar(
//       {paths, root, clock}, {todo_id, title, source, start, end}, confirmed);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::agents {

// Where the calendars live: `override_dir` when it is set and not empty
// (from KAVRO_CALENDAR_DIR), else "<app data>/calendars".
Result<std::filesystem::path> calendar_root(const AppPaths& paths, const char* override_dir);

struct CalendarContext {
  const AppPaths& paths;
  std::filesystem::path root;
  const Clock& clock;
};

struct CalendarRequest {
  std::string todo_id;
  std::string title;
  std::optional<std::string> source_title;
  std::string start_at;  // RFC 3339 with an offset, kept exactly as sent
  std::string end_at;
};

// The command's body: refuses an unconfirmed call ("Calendar events can only
// be created after explicit confirmation") before anything is touched, then
// add_todo_to_system_calendar.
Result<Json> todo_add_to_calendar(const CalendarContext& context, const CalendarRequest& request,
                                  bool confirmed);

// Writes the event and patches the to-do with calendarEventId,
// calendarAddedAt, calendarStartAt, calendarEndAt and updatedAt; returns the
// patched record, or, when no to-do has that id, {id and the five members}
// with nothing stored. Errors: "Todo title is required", "Calendar start time
// must be an ISO-8601 timestamp", "Calendar end time must be an ISO-8601
// timestamp", "Calendar end time must be later than start time", the
// no-writable-calendar and save texts, or the store's text.
Result<Json> add_todo_to_system_calendar(const CalendarContext& context,
                                         const CalendarRequest& request);

// Asks for calendar access (granted at once here); a failure is only logged.
void request_calendar_permission(const std::filesystem::path& root, const Clock& clock);

// The calendar access for events as the permission report's raw value
// (0 not determined .. 4 write only); always 3, full access.
int calendar_authorization_status(const std::filesystem::path& root, const Clock& clock);

}  // namespace kavro::agents
