// agents/calendar/folder_calendar_store.cpp
#include "agents/calendar/folder_calendar_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agents/calendar/calendar_ics.h"
#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/uuid.h"

namespace kavro::agents::calendar {
namespace fs = std::filesystem;
namespace {

// Name of the file inside each calendar folder whose text becomes the calendar's title.
constexpr char kDisplayNameFile[] = "displayname";

// One plain path component: no separator, not hidden, not "." or "..".
bool is_plain_name(const std::string& name) {
  // A leading dot rules out ".", ".." and hidden names in one test, so "work" passes while ".git"
  // and "a/b" do not.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Folders may be links to folders (a calendar synced elsewhere, a root kept
// in another place); event files are taken only as regular files.
bool is_folder(const fs::path& path) {
  struct stat st {};
  // Unlike lstat, stat follows a link; any failure, a missing path included, reads as not a
  // folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string display_name(const fs::path& folder, const std::string& fallback) {
  Result<std::optional<std::string>> text = read_whole_file(folder / kDisplayNameFile);
  // A read error or no content falls back to the caller's name.
  if (!text.ok() || !*text) return fallback;
  std::string name = **text;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  // Trailing line ends are dropped, so "Work\r\n" gives "Work" and a file of only newlines gives
  // the fallback.
  return name.empty() ? fallback : name;
}

// mkdir with `mode`; an existing folder is fine.
bool make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // EEXIST is also returned when a plain file holds the path, so the path must also be a folder.
  return errno == EEXIST && is_folder(path);
}

}  // namespace

AuthStatus FolderCalendarStore::authorization_status() { return AuthStatus::kFullAccess; }

Result<FullAccessToken> FolderCalendarStore::authorize() { return grant_full_access(); }

std::optional<fs::path> FolderCalendarStore::folder_of(const Calendar& calendar) const {
  // Joins the identifier without checking it, so the folder need not exist.
  return root_ / calendar.identifier;
}

std::optional<Calendar> FolderCalendarStore::calendar_at(const std::string& id) const {
  // Checked before joining, so an identifier cannot reach outside the root.
  if (!is_plain_name(id)) return std::nullopt;
  const fs::path folder = root_ / id;
  if (!is_folder(folder)) return std::nullopt;
  Calendar cal;
  cal.identifier = id;
  cal.title = display_name(folder, id);
  // Creating event files needs both write and search permission on the folder.
  cal.allows_modifications = ::access(folder.c_str(), W_OK | X_OK) == 0;
  return cal;
}

std::vector<Calendar> FolderCalendarStore::lists() { return calendars(); }

std::vector<Calendar> FolderCalendarStore::calendars() const {
  std::vector<Calendar> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  // The error_code overload turns a missing or unreadable root into an empty list instead of an
  // exception.
  if (ec) return out;
  for (const fs::directory_entry& entry : it) {
    std::optional<Calendar> cal = calendar_at(entry.path().filename().string());
    if (cal) out.push_back(std::move(*cal));
  }
  // Sorting by identifier makes the order independent of directory order; find_event relies on it
  // to pick the first match.
  std::sort(out.begin(), out.end(),
            [](const Calendar& a, const Calendar& b) { return a.identifier < b.identifier; });
  return out;
}

std::optional<Calendar> FolderCalendarStore::default_calendar(const FullAccessToken&) {
  std::error_code ec;
  if (!is_folder(root_)) {
    // An error here is not checked; make_dir below reports whether the root exists.
    if (root_.has_parent_path()) fs::create_directories(root_.parent_path(), ec);
    if (!make_dir(root_, 0700)) return std::nullopt;
  }
  const fs::path folder = root_ / kDefaultCalendarId;
  if (!is_folder(folder)) {
    if (!make_dir(folder, 0700)) return std::nullopt;
    (void)atomic_write(folder / kDisplayNameFile, std::string(kDefaultCalendarTitle) + "\n", 0600);
  }
  std::optional<Calendar> cal = calendar_at(kDefaultCalendarId);
  // Rechecked after making it, so an existing folder that is not writable gives none.
  if (!cal || !cal->allows_modifications) return std::nullopt;
  return cal;
}

std::optional<fs::path> FolderCalendarStore::find_event(const std::string& uid) const {
  if (!is_plain_name(uid)) return std::nullopt;
  for (const Calendar& cal : calendars()) {
    const fs::path file = root_ / cal.identifier / (uid + ".ics");
    struct stat st {};
    // Only regular files count, not links; the first calendar in identifier order wins.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
  }
  return std::nullopt;
}

Result<std::string> FolderCalendarStore::save(const FullAccessToken& token,
                                              const CalendarEvent& event) {
  std::optional<fs::path> existing;
  // An identifier must name a stored event; a uid that is not found just makes a new event.
  if (event.identifier) {
    existing = find_event(*event.identifier);
    if (!existing) return event_not_found(*event.identifier);
  } else if (event.uid) {
    existing = find_event(*event.uid);
  }
  if (!event.start_date) return framework_error("CalendarEvent.start_date is required");
  if (!event.end_date) return framework_error("CalendarEvent.end_date is required");

  fs::path folder;
  // Calendar chosen by explicit calendar_id first, then the existing event's folder, then the
  // default calendar.
  if (event.calendar_id) {
    std::optional<Calendar> cal = calendar_at(*event.calendar_id);
    if (!cal) return calendar_not_found(*event.calendar_id);
    folder = root_ / cal->identifier;
  } else if (existing) {
    folder = existing->parent_path();
  } else {
    std::optional<Calendar> cal = default_calendar(token);
    if (!cal) return framework_error("no default Calendar configured");
    folder = root_ / cal->identifier;
  }

  const std::string uid = event.identifier ? *event.identifier
                          : event.uid      ? *event.uid
                                           : new_uuid_v4();
  // A uid given through event.uid is checked here too; find_event returns none for it rather than
  // rejecting it.
  if (!is_plain_name(uid)) return save_failed("the UID cannot name a file: " + uid);
  KAVRO_ASSIGN_OR_RETURN(std::string text, event_to_ics(event, uid, clock_->wall_now()));
  const fs::path target = folder / (uid + ".ics");
  // The new file is written before the old one is removed, so a failed write leaves the old event
  // in place.
  if (Status written = atomic_write(target, text, 0600); !written.ok()) {
    return save_failed(written.message());
  }
  // An event moved to another calendar leaves nothing behind in the old one.
  if (existing && *existing != target) {
    std::error_code ec;
    // A failed removal is not reported, and the save still returns the uid.
    fs::remove(*existing, ec);
  }
  return uid;
}

}  // namespace kavro::agents::calendar
