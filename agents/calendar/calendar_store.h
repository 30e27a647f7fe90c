// agents/calendar/calendar_store.h
// The calendar store on Linux: a folder of calendars in the vdir layout that
// calendar programs read and sync (khal, vdirsyncer). Each sub-folder of the
// root is a calendar; each event is "<calendar>/<UID>.ics", written whole by
// the crash-safe replace. The default calendar is "kavro" ("Kavro"), made
// owner-only (0700) on first use. Access is always full: files need no prompt.
// Every call blocks on the disk; run them on the blocking pool. A store keeps
// only its root and clock, so separate stores may be used from separate
// threads; the clock must outlive the store.
//
//   CalendarStore store = CalendarStore::connect(root, clock);
//   KAVRO_ASSIGN_OR_RETURN(FullAccessToken token, store.authorize());
//   std::optional<Calendar> cal = store.default_calendar(token);
//   KAVRO_ASSIGN_OR_RETURN(std::string uid, store.save(token, event));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/calendar/calendar_types.h"
#include "base/clock.h"
#include "base/status.h"

namespace kavro::agents::calendar {

inline constexpr char kDefaultCalendarId[] = "kavro";
inline constexpr char kDefaultCalendarTitle[] = "Kavro";

class CalendarStore {
 public:
  // Making a store does not touch the disk and does not fail.
  static CalendarStore connect(std::filesystem::path root, const Clock& clock);

  const std::filesystem::path& root() const { return root_; }

  // Always kFullAccess.
  AuthStatus authorization_status() const;
  // Full access at once (never prompts).
  Result<FullAccessToken> authorize() const;

  // The calendars under the root, by folder name; none when the root is
  // missing or unreadable. Hidden folders are skipped.
  std::vector<Calendar> lists() const;
  // The "kavro" calendar, made (root and folder 0700, "displayname" file)
  // when missing; none when it cannot be made or is not writable.
  std::optional<Calendar> default_calendar(const FullAccessToken& token) const;

  // Writes the event and returns its identifier (the UID, a fresh UUID for a
  // new event). With `calendar_id` the event goes into that calendar
  // (calendar_not_found when there is no such folder); without it a new event
  // goes into the default calendar and an existing one stays where it is.
  // Errors: framework_error for a missing date, event_not_found,
  // calendar_not_found, save_failed with the system's text.
  Result<std::string> save(const FullAccessToken& token, const CalendarEvent& event) const;

 private:
  CalendarStore(std::filesystem::path root, const Clock& clock)
      : root_(std::move(root)), clock_(&clock) {}

  std::optional<Calendar> calendar_at(const std::string& id) const;
  std::optional<std::filesystem::path> find_event(const std::string& uid) const;

  std::filesystem::path root_;
  const Clock* clock_;
};

}  // namespace kavro::agents::calendar
