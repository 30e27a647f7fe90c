// agents/calendar/folder_calendar_store_test.cpp
// The calendar store on real files: the iCalendar text libical writes
// (golden: escaping, folding, CRLF, UTC, rounding) read back by libical, the
// calendars found under the root, the default calendar and where events go.
#include "agents/calendar/folder_calendar_store.h"

#include <gtest/gtest.h>
#include <libical/ical.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "agents/calendar/calendar_ics.h"
#include "agents/calendar/ical_library.h"
#include "base/system_library_test_support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::agents::calendar {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds an Instant on one fixed day in UTC from the given hour, minute, second and nanosecond.
// For example, at(2, 0, 0, 400000000) is 02:00:00.4, and every test's times fall on that same day.
Instant at(int h, int m, int s, long long ns = 0) {
  return sys_days{year(2025) / 3 / 7} + hours(h) + minutes(m) + seconds(s) + nanoseconds(ns);
}

// Deleter that lets a unique_ptr free a parsed calendar through libical's own icalcomponent_free,
// called directly rather than through the IcalLibrary table. This frees the parse even when an
// ASSERT returns early.
struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

std::string text_of(icalcomponent* ev, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(ev, kind);
  return p == nullptr ? "<none>" : icalproperty_get_value_as_string(p);
}

// Holds ';', ',' and one backslash (the literal's \\), each of which iCalendar TEXT must escape.
// The golden file shows the escaping, and the read-back shows libical undoing it.
const char kTitle[] = "Review; budget, Q1 \\ plan";
// Multi-byte UTF-8 with a newline, long enough to pass iCalendar's 75-octet content-line limit.
// The DESCRIPTION therefore must be folded, and its newline written escaped.
const char kNotes[] =
    "来自 Kavro 待办\n来源：周会纪要 — 第一季度预算评审与人员安排，以及下一阶段的目标和里程碑确认";

// The written text must match testdata/event.ics byte for byte, so any change to escaping, folding
// or line endings means updating that file.
TEST(CalendarIcsTest, GoldenTextReadsBackThroughLibical) {
  CalendarEvent event;
  event.title = kTitle;
  event.notes = kNotes;
  // 02:00:00.4 is written as 020000Z because the fraction is truncated. The end, 03:00:00 plus 1
  // ns, becomes 030001Z, and the stamp, 01:02:03.999, becomes 010203Z.
  event.start_date = at(2, 0, 0, 400000000);  // the start's fraction is dropped
  event.end_date = at(3, 0, 0, 1);            // the end's rounds up
  Result<std::string> text =
      event_to_ics(event, "0f8fad5b-d9cb-469f-a165-70867728950e", at(1, 2, 3, 999000000));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, read_file(fs::path(KAVRO_SOURCE_DIR) / "agents/calendar/testdata/event.ics"));

  std::unique_ptr<icalcomponent, ComponentFree> cal(icalparser_parse_string(text->c_str()));
  ASSERT_TRUE(cal);
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(icalcomponent_get_summary(ev), kTitle);
  EXPECT_STREQ(icalcomponent_get_description(ev), kNotes);
  EXPECT_STREQ(icalcomponent_get_uid(ev), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The raw value text is compared, so the trailing Z is checked too: all three times are written
  // in UTC.
  EXPECT_EQ(text_of(ev, ICAL_DTSTART_PROPERTY), "20250307T020000Z");
  EXPECT_EQ(text_of(ev, ICAL_DTEND_PROPERTY), "20250307T030001Z");
  EXPECT_EQ(text_of(ev, ICAL_DTSTAMP_PROPERTY), "20250307T010203Z");
}

// Per the cases, ical_text drops bytes below 0x20 and 0x7f but keeps tab. A CR before LF goes and
// the LF stays, and an escape sequence loses only its ESC byte. Control bytes between multi-byte
// characters go without breaking the UTF-8.
TEST(CalendarIcsTest, ControlCharactersLeaveTheTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pay\x01 rent\x7f", "Pay rent"},
      {"tab\tkept", "tab\tkept"},
      {"line one\r\nline two", "line one\nline two"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"会议\x1f纪要\x08", "会议纪要"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ical_text(in), out);

  CalendarEvent event;
  event.title = "Pay\x01 rent\x7f";
  event.notes =
      "a\x02"
      "b\r\nc";
  event.location = "\x1bRoom 4";
  event.start_date = at(2, 0, 0);
  event.end_date = at(3, 0, 0);
  Result<std::string> text = event_to_ics(event, "u", at(1, 0, 0));
  ASSERT_TRUE(text.ok()) << text.error();
  // Every byte of the written text must be printable or part of a CRLF pair, so the notes' newline
  // can only appear escaped. When i is the last index, (*text)[i + 1] reads the string's
  // terminating null, which std::string allows.
  for (size_t i = 0; i < text->size(); ++i) {
    const auto byte = static_cast<unsigned char>((*text)[i]);
    // A bare CR or bare LF is not a line end here, so it fails the check like any other control
    // byte.
    const bool line_end = (byte == '\r' && (*text)[i + 1] == '\n') ||
                          (byte == '\n' && i > 0 && (*text)[i - 1] == '\r');
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || line_end) << "byte " << int(byte) << " at " << i;
  }
  std::unique_ptr<icalcomponent, ComponentFree> cal(icalparser_parse_string(text->c_str()));
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(icalcomponent_get_summary(ev), "Pay rent");
  // The \x02 is gone, and the CRLF became one newline that libical reads back from the escaped \n.
  EXPECT_STREQ(icalcomponent_get_description(ev), "ab\nc");
  EXPECT_STREQ(icalcomponent_get_location(ev), "Room 4");
}

// Each date is required on its own: with only the end set, the start is reported, and with only
// the start set, the end is reported.
TEST(CalendarIcsTest, MissingDatesAreRefused) {
  CalendarEvent event;
  event.title = "x";
  event.end_date = at(3, 0, 0);
  EXPECT_EQ(event_to_ics(event, "u", at(0, 0, 0)).error(),
            "EventKit framework error: CalendarEvent.start_date is required");
  event.start_date = at(2, 0, 0);
  event.end_date.reset();
  EXPECT_EQ(event_to_ics(event, "u", at(0, 0, 0)).error(),
            "EventKit framework error: CalendarEvent.end_date is required");
}

// A library that cannot be opened, or is not libical, is named; writing an
// event then fails as a save with that reason.
TEST(CalendarIcsTest, AMissingOrForeignLibraryIsNamed) {
  // The helper is given the loader, the name its errors carry, and icalcomponent_add_component,
  // the first function in KAVRO_ICAL_FUNCTIONS.
  expect_loader_names_its_failures(load_ical_library, "The iCalendar library",
                                   "icalcomponent_add_component");
}

// Each test gets a fresh temporary folder. store() builds a new FolderCalendarStore over the same
// root and clock on every call, so whatever one call leaves behind is seen by the next only
// through the files.
class CalendarStoreTest : public ::testing::Test {
 protected:
  // The root is not made by the fixture, so the tests also cover a root that does not exist yet.
  fs::path root() const { return tmp_.path() / "calendars"; }
  FolderCalendarStore store() const { return FolderCalendarStore(root(), clock_); }
  // value() assumes this store always grants access. authorization_status reports kFullAccess in
  // the first test.
  FullAccessToken token() const { return store().authorize().value(); }
  CalendarEvent event() const {
    CalendarEvent e;
    e.title = "Standup";
    e.start_date = at(9, 0, 0);
    e.end_date = at(9, 15, 0);
    return e;
  }

  TempDir tmp_;
  // Fixed at 08:00, before the 09:00 event. No test advances it.
  testing::FakeClock clock_{at(8, 0, 0)};
};

// The root starts with no calendars, so asking for the default one makes the "kavro" folder and
// its displayname.
TEST_F(CalendarStoreTest, DefaultCalendarIsMadeOwnerOnlyOnFirstUse) {
  EXPECT_EQ(store().authorization_status(), AuthStatus::kFullAccess);
  EXPECT_TRUE(store().lists().empty());
  std::optional<Calendar> cal = store().default_calendar(token());
  ASSERT_TRUE(cal);
  EXPECT_EQ(*cal, (Calendar{"kavro", "Kavro", std::nullopt, true}));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "kavro").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, and 0700 means only the owner may read, write or
  // enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(root() / "kavro" / "displayname"), "Kavro\n");
}

// Only directories are calendars, including one reached through a symlink. The dot-folder and the
// loose .ics file are skipped. A displayname gives the title with its newline removed; otherwise
// the folder name is the title.
TEST_F(CalendarStoreTest, ListsFoldersWithTheirNamesAndSavesWhereAsked) {
  write_file(root() / "work" / "displayname", "Work\n");
  fs::create_directories(root() / "personal");
  fs::create_directories(root() / ".hidden");
  write_file(root() / "stray.ics", "");
  // A calendar kept elsewhere and linked in counts too.
  fs::create_directories(tmp_.path() / "synced");
  fs::create_directory_symlink(tmp_.path() / "synced", root() / "linked");
  std::vector<Calendar> lists = store().lists();
  ASSERT_EQ(lists.size(), 3u);
  // The order follows the folder names: sorting by title in byte order would put "Work" first.
  EXPECT_EQ(lists[0], (Calendar{"linked", "linked", std::nullopt, true}));
  EXPECT_EQ(lists[1], (Calendar{"personal", "personal", std::nullopt, true}));
  EXPECT_EQ(lists[2], (Calendar{"work", "Work", std::nullopt, true}));

  CalendarEvent e = event();
  e.calendar_id = "work";
  Result<std::string> uid = store().save(token(), e);
  ASSERT_TRUE(uid.ok()) << uid.error();
  EXPECT_TRUE(fs::is_regular_file(root() / "work" / (*uid + ".ics")));
  // Saving into a named calendar does not create the default one.
  EXPECT_FALSE(fs::exists(root() / "kavro"));

  // Updating by identifier keeps its calendar; moving it leaves nothing behind.
  e.calendar_id.reset();
  // The identifier alone finds the event in whichever calendar holds it. A later calendar_id moves
  // the file there, and the UID stays the same throughout.
  e.identifier = *uid;
  e.title = "Standup (moved)";
  ASSERT_EQ(store().save(token(), e).value(), *uid);
  EXPECT_NE(read_file(root() / "work" / (*uid + ".ics")).find("Standup (moved)"),
            std::string::npos);
  e.calendar_id = "personal";
  ASSERT_EQ(store().save(token(), e).value(), *uid);
  EXPECT_FALSE(fs::exists(root() / "work" / (*uid + ".ics")));
  EXPECT_TRUE(fs::exists(root() / "personal" / (*uid + ".ics")));
}

TEST_F(CalendarStoreTest, SaveFailures) {
  CalendarEvent e = event();
  // An id that climbs out of the root is reported just like an unknown calendar; nothing is
  // written outside.
  e.calendar_id = "../outside";
  EXPECT_EQ(store().save(token(), e).error(), "calendar not found: ../outside");
  e.calendar_id = "nope";
  EXPECT_EQ(store().save(token(), e).error(), "calendar not found: nope");
  e.calendar_id.reset();
  e.identifier = "missing";
  EXPECT_EQ(store().save(token(), e).error(), "event not found: missing");

  // Without a calendar id a new event goes into the default calendar.
  Result<std::string> uid = store().save(token(), event());
  ASSERT_TRUE(uid.ok());
  EXPECT_TRUE(fs::exists(root() / "kavro" / (*uid + ".ics")));
}

// Saving twice with the same given UID leaves one file holding the second version, and its comma
// is escaped in SUMMARY.
TEST_F(CalendarStoreTest, AGivenUidIsMadeOnceThenReplaced) {
  CalendarEvent e = event();
  e.uid = "50efa6f7-259b-56b4-b7cc-b6c0bc7fff94";
  ASSERT_EQ(store().save(token(), e).value(), *e.uid);
  e.title = "Standup, later";
  ASSERT_EQ(store().save(token(), e).value(), *e.uid);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root() / "kavro")) {
    if (entry.path().extension() == ".ics") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_file(files[0]).find("SUMMARY:Standup\\, later"), std::string::npos);
  // A UID that would leave the calendar's folder is refused.
  e.uid = "../escape";
  EXPECT_EQ(store().save(token(), e).error(), "save failed: the UID cannot name a file: ../escape");
}

// A plain file where the root folder should be leaves no calendar to list or create. A save with
// no calendar id then fails for lack of a default.
TEST_F(CalendarStoreTest, RootThatCannotBeMadeHasNoDefaultCalendar) {
  write_file(root(), "a file where the folder should be");
  EXPECT_FALSE(store().default_calendar(token()));
  EXPECT_TRUE(store().lists().empty());
  EXPECT_EQ(store().save(token(), event()).error(),
            "EventKit framework error: no default Calendar configured");
}

}  // namespace
}  // namespace kavro::agents::calendar
