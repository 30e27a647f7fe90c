// agents/calendar/eds_calendar_store.h
// The calendar store of the desktop: evolution-data-server (EDS), whose
// calendars GNOME Calendar and Evolution show and sync with online accounts,
// reached through libecal (opened on the first use, ecal_library.h) on the
// session bus. Calendars are the enabled EDS calendar sources (identifier:
// the source's UID; title: its display name; source title: its account's
// display name); the default is the user's
// default calendar. Access is full while the source registry answers; a
// refusal by the bus's policy reads as kRestricted, one by the service as
// kDenied. Events are written by libecal (create, or modify when the UID is
// already there), with the same iCalendar fields as the files of
// folder_calendar_store.h.
// Every call blocks on D-Bus (the first one may start the EDS services). A
// store is used by one thread at a time and must be destroyed on the thread
// that used it: its GLib objects deliver their signals to a main context of
// its own, pushed around each call, never to the program's main loop.
//
//   if (presence.look(*session_bus_address()) == EdsOnBus::kPresent)  // eds_presence.h
//     store = std::make_unique<EdsCalendarStore>(clock);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/calendar/calendar_store.h"
#include "base/clock.h"

namespace kavro::agents::calendar {

// The name of libecal's own D-Bus thread, which its first calendar client
// starts and the process keeps to its end.
inline constexpr char kLibecalThreadName[] = "libecal-dbus";

class EdsCalendarStore final : public CalendarStore {
 public:
  // Does not touch the bus; `clock` (DTSTAMP) outlives the store.
  explicit EdsCalendarStore(const Clock& clock);
  ~EdsCalendarStore() override;
  EdsCalendarStore(const EdsCalendarStore&) = delete;
  EdsCalendarStore& operator=(const EdsCalendarStore&) = delete;

  AuthStatus authorization_status() override;
  // No prompt: full access when the registry answers, else the refusal or
  // framework_error with the service's text.
  Result<FullAccessToken> authorize() override;
  // By title, then identifier; a calendar that cannot be opened reads as not
  // taking events.
  std::vector<Calendar> lists() override;
  // The user's default calendar when it is enabled and takes events.
  std::optional<Calendar> default_calendar(const FullAccessToken& token) override;
  // An existing event found by `identifier` is looked for in every enabled
  // calendar, one found by `uid` in every writable one; it is replaced in the
  // target calendar and removed from the others, so a UID stays one event.
  Result<std::string> save(const FullAccessToken& token, const CalendarEvent& event) override;
  // Always none: the service keeps its own storage.
  std::optional<std::filesystem::path> folder_of(const Calendar& calendar) const override;
  std::string name() const override { return "evolution-data-server"; }

 private:
  struct Impl;  // the GLib objects; only eds_calendar_store.cpp sees them
  std::unique_ptr<Impl> impl_;
};

// The address of the session bus the process (and libecal) uses:
// DBUS_SESSION_BUS_ADDRESS when set, else $XDG_RUNTIME_DIR/bus when that
// socket exists; none otherwise (no bus is launched for the asking).
std::optional<std::string> session_bus_address();

}  // namespace kavro::agents::calendar
