// agents/calendar_bridge_test.cpp
// Adding a to-do to the calendar on the iCalendar folder store and real
// files: the argument checks (nothing touched), the event written and read
// back by libical, the to-do patched exactly as sent, a missing to-do, adding
// twice, and a calendar root that cannot be made. On the fake store: the
// access answers and their texts, the calendar chosen, a refused save.
// (evolution-data-server itself: calendar_bridge_eds_test.cpp.)
#include "agents/calendar_bridge.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <chrono>
#include <memory>

#include "agents/calendar/desktop_calendars.h"
#include "agents/calendar/fake_calendar_store.h"
#include "agents/calendar/fake_eds_bus_probe.h"
#include "agents/calendar/folder_calendar_store.h"
#include "agents/todos.h"
#include "store/record_store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::agents {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 01:00 UTC on 7 March 2025, the fake clock's start. The added-at stamps come from it; plus 1.5 s
// gives 01:00:01.500Z.
constexpr auto kEventDay =
    std::chrono::sys_days{std::chrono::year(2025) / 3 / 7} + std::chrono::hours(1);

// The deleter for the components libical's parser returns.
struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

class CalendarBridgeTest : public ::testing::Test {
 protected:
  // The forced folder handed to calendars_. Nothing creates it until an event is written, which
  // the argument checks rely on.
  fs::path root() const { return tmp_.path() / "calendars"; }
  // Where the to-do store lands under AppPaths::under(tmp_). Tests read it raw to compare its
  // bytes before and after a refusal.
  fs::path store_file() const { return tmp_.path() / "data" / "local-todos" / "index.json"; }
  Json folder_destination(const char* calendar = "kavro") const {
    // "kavro" is the default calendar's folder under the root.
    return Json{{"kind", "folder"}, {"path", (root() / calendar).string()}};
  }
  // confirmed defaults to true; only the first argument case passes false.
  Result<Json> add(const CalendarRequest& request, bool confirmed = true) {
    return todo_add_to_calendar({paths_, calendars_, clock_}, request, confirmed);
  }
  // The one event file of the "kavro" calendar, parsed.
  std::unique_ptr<icalcomponent, ComponentFree> only_event(std::string* uid = nullptr,
                                                           std::string* text = nullptr) const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root() / "kavro")) {
      if (e.path().extension() == ".ics") files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return nullptr;
    if (uid) *uid = files[0].stem().string();
    if (text) *text = read_file(files[0]);
    return std::unique_ptr<icalcomponent, ComponentFree>(
        icalparser_parse_string(read_file(files[0]).c_str()));
  }

  TempDir tmp_;
  AppPaths paths_ = AppPaths::under(tmp_.path());
  testing::FakeClock clock_{kEventDay};
  // As with KAVRO_CALENDAR_DIR set: the folder, whatever the bus holds.
  calendar::EdsPresence presence_{
      std::make_unique<calendar::FakeEdsBusProbe>(calendar::EdsOnBus::kAbsent), clock_};
  // root() is forced, "unused" is never reached, and no bus address is given, so every add goes to
  // the folder store.
  calendar::DesktopCalendars calendars_{root(), tmp_.path() / "unused", std::nullopt, presence_,
                                        clock_};
};

TEST_F(CalendarBridgeTest, ArgumentChecksTouchNothing) {
  // Each case names the request, whether it was confirmed, and the exact refusal text.
  struct Case {
    const char* name;
    CalendarRequest request;
    bool confirmed;
    const char* error;
  } cases[] = {
      {"not confirmed",
       {"t", "Title", {}, "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z"},
       false,
       "Calendar events can only be created after explicit confirmation"},
      {"blank title",
       {"t", " \t ", {}, "2025-03-07T10:00:00Z", "2025-03-07T11:00:00Z"},
       true,
       "Todo title is required"},
      {"start without offset",
       {"t", "T", {}, "2025-03-07T10:00:00", "2025-03-07T11:00:00Z"},
       true,
       "Calendar start time must be an ISO-8601 timestamp"},
      {"end a date only",
       {"t", "T", {}, "2025-03-07T10:00:00Z", "2025-03-07"},
       true,
       "Calendar end time must be an ISO-8601 timestamp"},
      {"10:00+08:00 is 02:00Z",
       {"t", "T", {}, "2025-03-07T10:00:00+08:00", "2025-03-07T02:00:00Z"},
       true,
       "Calendar end time must be later than start time"},
      {"end before start",
       {"t", "T", {}, "2025-03-07T10:00:00Z", "2025-03-07T09:59:59.999Z"},
       true,
       "Calendar end time must be later than start time"},
  };
  // All cases run against the same fixture, and each one must refuse.
  for (const Case& c : cases) {
    Result<Json> result = add(c.request, c.confirmed);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // No refusal created the calendar folder or the to-do store.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(CalendarBridgeTest, StoredTodoGetsTheEventAndIsPatchedExactlyAsSent) {
  // A stored record with padded text and extra fields, which the store must keep untouched.
  ASSERT_TRUE(store::save_store_value(paths_, kTodoStore,
                                      Json{{"id", "todo:1"},
                                           {"title", "  Prepare slides  "},
                                           {"sourceTitle", "  Weekly sync "},
                                           {"createdAt", "2025-03-01T00:00:00.000Z"},
                                           {"extra", {1, 2}}})
                  .ok());
  // Moves the clock 1.5 s, so calendarAddedAt and updatedAt become 01:00:01.500Z.
  clock_.advance(std::chrono::milliseconds(1500));
  // For a stored to-do, the request's title and source are ignored in favour of the record's.
  Result<Json> result = add({"todo:1", "ignored title", std::string("ignored source"),
                             "2025-03-07T10:00:00+08:00", "2025-03-07T11:30:00.250+08:00"});
  ASSERT_TRUE(result.ok()) << result.error();

  std::string uid, text;
  auto cal = only_event(&uid, &text);
  ASSERT_TRUE(cal);
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(icalcomponent_get_summary(ev), "Prepare slides");
  // The stored source keeps its spaces (libical's reader drops a trailing
  // one, so the file's own line is checked).
  EXPECT_NE(text.find("DESCRIPTION:来自 Kavro 待办\\n来源：  Weekly sync \r\n"), std::string::npos)
      << text;
  EXPECT_STREQ(icalcomponent_get_uid(ev), uid.c_str());
  EXPECT_STREQ(
      icalproperty_get_value_as_string(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY)),
      "20250307T020000Z");
  // 11:30:00.250+08:00 is 03:30:00.250Z, yet DTEND reads 033001Z: a fraction of a second is
  // rounded up to the next whole second.
  EXPECT_STREQ(
      icalproperty_get_value_as_string(icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)),
      "20250307T033001Z");

  // The stored record keeps every field as it was, untrimmed, plus the calendar fields. Start and
  // end are kept as the strings sent.
  const Json expected{{"id", "todo:1"},
                      {"title", "  Prepare slides  "},
                      {"sourceTitle", "  Weekly sync "},
                      {"createdAt", "2025-03-01T00:00:00.000Z"},
                      {"extra", {1, 2}},
                      {"calendarEventId", uid},
                      {"calendarAddedAt", "2025-03-07T01:00:01.500Z"},
                      {"calendarStartAt", "2025-03-07T10:00:00+08:00"},
                      {"calendarEndAt", "2025-03-07T11:30:00.250+08:00"},
                      {"updatedAt", "2025-03-07T01:00:01.500Z"}};
  Json answer = expected;
  // Only the answer carries the destination; the store check below shows it is never saved.
  answer["calendarDestination"] = folder_destination();
  EXPECT_EQ(*result, answer);
  EXPECT_EQ(uid, todo_event_uid("todo:1"));
  EXPECT_EQ(Json(store::read_array(store_file()).value()), Json::array({expected}));
  // The task note was refreshed with the patched record.
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "vault" / "Tasks" / "Prepare slides.md"));
}

TEST_F(CalendarBridgeTest, MissingTodoGivesThePatchAndStoresNothing) {
  // With no stored to-do, the request's own title and source are used, trimmed to "Call the bank"
  // and "Inbox".
  Result<Json> result = add({"todo:gone", "  Call the bank ", std::string("  Inbox  "),
                             "2025-03-07T02:00:00Z", "2025-03-07T02:30:00Z"});
  ASSERT_TRUE(result.ok()) << result.error();
  std::string uid;
  auto cal = only_event(&uid);
  ASSERT_TRUE(cal);
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  EXPECT_STREQ(icalcomponent_get_summary(ev), "Call the bank");
  EXPECT_STREQ(icalcomponent_get_description(ev), "来自 Kavro 待办\n来源：Inbox");
  // The answer is only the id and the patch, stamped at the clock's start, 01:00:00.000Z.
  EXPECT_EQ(*result, (Json{{"id", "todo:gone"},
                           {"calendarEventId", uid},
                           {"calendarAddedAt", "2025-03-07T01:00:00.000Z"},
                           {"calendarStartAt", "2025-03-07T02:00:00Z"},
                           {"calendarEndAt", "2025-03-07T02:30:00Z"},
                           {"updatedAt", "2025-03-07T01:00:00.000Z"},
                           {"calendarDestination", folder_destination()}}));
  // A missing to-do is not created in the store.
  EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(CalendarBridgeTest, NoSourceMeansNoNotes) {
  ASSERT_TRUE(
      add({"x", "Plain", std::string("   "), "2025-03-07T02:00:00Z", "2025-03-07T02:30:00Z"}).ok());
  auto cal = only_event();
  ASSERT_TRUE(cal);
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  // With no source, the event has no DESCRIPTION property at all.
  EXPECT_EQ(icalcomponent_get_first_property(ev, ICAL_DESCRIPTION_PROPERTY), nullptr);
}

TEST_F(CalendarBridgeTest, FallsBackToAWritableCalendarOrRefuses) {
  // A file in place of the default calendar's folder: the first writable
  // calendar takes the event.
  write_file(root() / "kavro", "not a folder");
  // An empty folder under the root counts as a calendar and receives the event.
  fs::create_directories(root() / "home");
  ASSERT_TRUE(add({"x", "T", {}, "2025-03-07T02:00:00Z", "2025-03-07T03:00:00Z"}).ok());
  int events = 0;
  for (const auto& e : fs::directory_iterator(root() / "home"))
    events += e.path().extension() == ".ics";
  EXPECT_EQ(events, 1);
}

TEST_F(CalendarBridgeTest, RootThatCannotBeMadeGivesTheNoWritableCalendarText) {
  // A file at the root itself, so no calendar folder can be made.
  write_file(root(), "a file stands where the calendars should be");
  ASSERT_TRUE(store::save_store_value(paths_, kTodoStore, Json{{"id", "a"}, {"title", "T"}}).ok());
  const std::string before = read_file(store_file());
  Result<Json> result = add({"a", "T", {}, "2025-03-07T02:00:00Z", "2025-03-07T03:00:00Z"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "日历中没有任何可写入的日历，请先在 日历 App 中添加账户或日历");
  // The store file's bytes are unchanged after the refusal.
  EXPECT_EQ(read_file(store_file()), before);
}

TEST_F(CalendarBridgeTest, AddingAgainReplacesTheOneEvent) {
  ASSERT_TRUE(
      store::save_store_value(paths_, kTodoStore, Json{{"id", "t"}, {"title", "Call"}}).ok());
  // The request's empty title is not refused here, because the stored record has the title "Call".
  Result<Json> first = add({"t", "", {}, "2025-03-07T02:00:00Z", "2025-03-07T03:00:00Z"});
  ASSERT_TRUE(first.ok()) << first.error();
  clock_.advance(std::chrono::minutes(5));
  Result<Json> second = add({"t", "", {}, "2025-03-07T04:00:00Z", "2025-03-07T05:00:00Z"});
  ASSERT_TRUE(second.ok()) << second.error();
  // The UID stays the same, so the second add overwrites the one file; its start becomes 04:00Z.
  EXPECT_EQ((*second)["calendarEventId"], (*first)["calendarEventId"]);
  auto cal = only_event();
  ASSERT_TRUE(cal);
  icalcomponent* ev = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  EXPECT_STREQ(
      icalproperty_get_value_as_string(icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY)),
      "20250307T040000Z");
}

TEST_F(CalendarBridgeTest, EventUidIsNamedByTheTodo) {
  // RFC 4122 version 5 in the program's own name space: stable across runs
  // and stores, different for each to-do.
  EXPECT_EQ(todo_event_uid("todo:1"), "50efa6f7-259b-56b4-b7cc-b6c0bc7fff94");
  EXPECT_EQ(todo_event_uid("todo:1"), todo_event_uid("todo:1"));
  EXPECT_NE(todo_event_uid("todo:1"), todo_event_uid("todo:2"));
  // Ids are not trimmed: "" and " " give different UIDs.
  EXPECT_NE(todo_event_uid(""), todo_event_uid(" "));
}

TEST_F(CalendarBridgeTest, RootAndPermission) {
  // Both null and "" give the calendars folder under the application data.
  EXPECT_EQ(calendar_root(paths_, nullptr).value(), tmp_.path() / "data" / "calendars");
  EXPECT_EQ(calendar_root(paths_, "").value(), tmp_.path() / "data" / "calendars");
  // A path that is given is used as it stands.
  EXPECT_EQ(calendar_root(paths_, "/srv/cal").value(), fs::path("/srv/cal"));
  EXPECT_EQ(calendar_authorization_status(calendars_), 3);
  request_calendar_permission(calendars_);
  // Asking for permission creates no calendar folder.
  EXPECT_FALSE(fs::exists(root()));
  // Without a session bus the desktop's stores are the folder under the
  // application data; with KAVRO_CALENDAR_DIR, that folder.
  calendar::DesktopCalendars no_bus(std::nullopt, root() / "fallback", std::nullopt, presence_,
                                    clock_);
  // With no bus address, connect answers a folder store rooted at the fallback path.
  std::unique_ptr<calendar::CalendarStore> store = no_bus.connect();
  auto* folder = dynamic_cast<calendar::FolderCalendarStore*>(store.get());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->root(), root() / "fallback");
}

// The access answers and the calendar chosen, on the fake store.
class CalendarAccessTest : public CalendarBridgeTest {
 protected:
  CalendarAccessTest() {
    // One read-only calendar listed first, then two that take events, with Work as the default.
    state_.calendars = {{"ro", "Birthdays", "Contacts", false},
                        {"personal", "Personal", "On This Computer", true},
                        {"work", "Work", "Office", true}};
    state_.default_id = "work";
  }
  Result<Json> add_to_fake() {
    // The to-do "t" is not stored, so these adds never create the store file.
    return todo_add_to_calendar({paths_, fake_, clock_},
                                {"t", "Plan", {}, "2025-03-07T02:00:00Z", "2025-03-07T03:00:00Z"},
                                true);
  }

  calendar::FakeCalendarState state_;
  // Declared after state_, which it reads.
  calendar::FakeCalendars fake_{state_};
};

TEST_F(CalendarAccessTest, AccessAnswersAndTheirTexts) {
  using calendar::AuthStatus;
  constexpr const char* kDenied =
      "系统日历权限已被拒绝，请在 系统设置 → 隐私与安全性 → 日历 中允许 Kavro";
  struct Case {
    const char* name;
    AuthStatus status;
    std::optional<bool> prompt_answer;
    int prompts;
    const char* error;  // null: the event is saved
    // 0–3 as the table pairs them: 1 with restriction, 2 with a denial, 3 with a granted prompt.
    int reported;       // the permission report's raw status afterwards
  } cases[] = {
      {"denied earlier: no prompt", AuthStatus::kDenied, true, 0, kDenied, 2},
      {"restricted", AuthStatus::kRestricted, true, 0, "日历访问被系统策略限制", 1},
      {"not determined, granted", AuthStatus::kNotDetermined, true, 1, nullptr, 3},
      {"write only asks again, refused", AuthStatus::kWriteOnly, false, 1, kDenied, 2},
      {"prompt never answers", AuthStatus::kNotDetermined, std::nullopt, 1,
       "无法获取日历权限：EventKit framework error: authorization callback never fired", 0},
  };
  // The access state and the saved events are reset for each case; the calendars and the default
  // stay.
  for (const Case& c : cases) {
    state_.status = c.status;
    state_.prompt_answer = c.prompt_answer;
    state_.prompts = 0;
    state_.events.clear();
    Result<Json> result = add_to_fake();
    EXPECT_EQ(state_.prompts, c.prompts) << c.name;
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_TRUE(state_.events.empty()) << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(state_.events.size(), 1u) << c.name;
    }
    // A refused prompt drops the report to 2, even from write-only access.
    EXPECT_EQ(calendar_authorization_status(fake_), c.reported) << c.name;
  }
  // None of the cases created the store file.
  EXPECT_FALSE(fs::exists(store_file()));

  // The onboarding request asks once and only logs a refusal.
  state_.status = AuthStatus::kNotDetermined;
  state_.prompt_answer = false;
  state_.prompts = 0;
  request_calendar_permission(fake_);
  EXPECT_EQ(state_.prompts, 1);
  // The single refused prompt is recorded, and the status now reads as denied.
  EXPECT_EQ(calendar_authorization_status(fake_), 2);
}

TEST_F(CalendarAccessTest, TheCalendarChosenAndWhereTheAnswerSaysItWent) {
  Result<Json> result = add_to_fake();
  ASSERT_TRUE(result.ok()) << result.error();
  // The default, Work, takes the event, and the answer names it by title.
  EXPECT_EQ((*result)["calendarDestination"], (Json{{"kind", "calendar"}, {"title", "Work"}}));
  ASSERT_EQ(state_.events.count(todo_event_uid("t")), 1u);
  EXPECT_EQ(state_.events[todo_event_uid("t")].first, "work");

  // No default: the first calendar that takes events.
  state_.default_id.reset();
  // With no default, the read-only "ro" is skipped and Personal, the first calendar that takes
  // events, is used.
  result = add_to_fake();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["calendarDestination"]["title"], "Personal");
  EXPECT_EQ(state_.events.size(), 1u);  // the same UID: replaced, not added

  // Only calendars that refuse events.
  for (calendar::Calendar& cal : state_.calendars) cal.allows_modifications = false;
  state_.events.clear();
  result = add_to_fake();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "日历中没有任何可写入的日历，请先在 日历 App 中添加账户或日历");
  EXPECT_TRUE(state_.events.empty());
}

TEST_F(CalendarAccessTest, RefusedSaveTouchesNoTodo) {
  ASSERT_TRUE(
      store::save_store_value(paths_, kTodoStore, Json{{"id", "t"}, {"title", "Plan"}}).ok());
  const std::string before = read_file(store_file());
  // The fake store fails every save with this message.
  state_.save_failure = calendar::save_failed("Cannot create calendar object: Permission denied");
  Result<Json> result = add_to_fake();
  ASSERT_FALSE(result.ok());
  // The bridge puts its own text before the store's error.
  EXPECT_EQ(result.error(),
            "保存日历事件失败：save failed: Cannot create calendar object: Permission denied");
  // A refused save leaves the store file's bytes as they were.
  EXPECT_EQ(read_file(store_file()), before);
}

}  // namespace
}  // namespace kavro::agents
