// agents/calendar/folder_calendar_store.h
// The calendar store of files: a folder of calendars in the vdir layout that
// calendar programs read and sync (khal, vdirsyncer). Each sub-folder of the
// root is a calendar; each event is "<calendar>/<UID>.ics", written whole by
// the crash-safe replace. The default calendar is "kavro" ("Kavro"), made
// owner-only (0700) on first use. Access is always full: files need no prompt.
// Every call blocks on the disk. A store keeps only its root and clock, so
// separate stores may be used from separate threads; the clock must outlive
// the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/calendar/calendar_store.h"
#include "base/clock.h"

namespace kavro::agents::calendar {

inline constexpr char kDefaultCalendarId[] = "kavro";
inline constexpr char kDefaultCalendarTitle[] = "Kavro";

class FolderCalendarStore final : public CalendarStore {
 public:
  // Making a store does not touch the disk and does not fail.
  FolderCalendarStore(std::filesystem::path root, const Clock& clock)
      : root_(std::move(root)), clock_(&clock) {}

  const std::filesystem::path& root() const { return root_; }

  // Always kFullAccess, granted at once.
  AuthStatus authorization_status() override;
  Result<FullAccessToken> authorize() override;

  // The calendars under the root by folder name (identifier), titled by the
  // folder's "displayname" file; writable when the folder is. None when the
  // root is missing or unreadable; hidden folders are skipped.
  std::vector<Calendar> lists() override;
  // The "kavro" calendar, made (root and folder 0700, "displayname" file)
  // when missing; none when it cannot be made or is not writable.
  std::optional<Calendar> default_calendar(const FullAccessToken& token) override;

  // A new event without `uid` gets a fresh UUID. An event found by
  // `identifier` or `uid` in any calendar is replaced; moved to
  // `calendar_id`, it leaves nothing behind.
  Result<std::string> save(const FullAccessToken& token, const CalendarEvent& event) override;

  // <root>/<identifier>.
  std::optional<std::filesystem::path> folder_of(const Calendar& calendar) const override;
  std::string name() const override { return "the iCalendar folder " + root_.string(); }

 private:
  std::vector<Calendar> calendars() const;
  std::optional<Calendar> calendar_at(const std::string& id) const;
  std::optional<std::filesystem::path> find_event(const std::string& uid) const;

  std::filesystem::path root_;
  const Clock* clock_;
};

}  // namespace kavro::agents::calendar
