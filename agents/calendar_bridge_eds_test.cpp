// agents/calendar_bridge_eds_test.cpp
// To-dos added to the desktop's calendar on the real evolution-data-server:
// its source registry and calendar factory are started by D-Bus activation
// from this test's own service folder, on a private session bus, with a
// private HOME. Events are read back with libecal. Also: no EDS on the bus
// writes the iCalendar file, KAVRO_CALENDAR_DIR's folder wins over EDS, and
// the service's refusals (read-only calendars, a write refused) answer their
// texts. One bus serves the whole suite (GLib keeps one session connection
// per process); tests put back what they change.
#include <gtest/gtest.h>
#include <libecal/libecal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "agents/calendar/desktop_calendars.h"
#include "agents/calendar/eds_calendar_store.h"
#include "agents/calendar/gio_eds_bus_probe.h"
#include "agents/calendar_bridge.h"
#include "agents/todos.h"
#include "store/record_store.h"
#include "testing/dbus_session.h"
#include "testing/eds_bus.h"
#include "testing/fake_clock.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::agents {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The fake clock's start, 01:00 UTC on 7 March 2025; the direct store saves below use it, so their
// events read DTSTART 20250307T010000Z, the same instant put_event writes.
constexpr auto kEventDay =
    std::chrono::sys_days{std::chrono::year(2025) / 3 / 7} + std::chrono::hours(1);
// The UID of EDS's built-in calendar that the tests expect to be titled "Personal"; tests that
// change its default or enabled state set it back before asserting.
constexpr char kPersonal[] = "system-calendar";  // EDS's built-in "Personal"
constexpr char kBirthdays[] = "birthdays";       // built in, read-only
// Created only by add_calendar inside the test that needs it, and removed again by TearDown.
constexpr char kWork[] = "kavro-test-work";      // made by a test

// The deleter that lets GRef hold any GObject; unique_ptr never calls it on an empty pointer, so
// nulls are not unreffed.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of t and releases it on return, so callers pass the time a getter hands back
// straight in. A null string from libical becomes "". Example: 02:00 UTC on the event day gives
// "20250307T020000Z".
std::string ical_time(ICalTime* t) {
  GRef<ICalTime> owned(t);
  gchar* text = i_cal_time_as_ical_string(t);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The session bus with EDS, its folder and the private home, for the suite.
struct EdsSession {
  // Declared first, so it is destroyed after bus and the folder outlives the daemons that use it.
  TempDir dir;
  // Stays null when EdsBus::start fails, and connection then stays null too.
  std::unique_ptr<testing::EdsBus> bus;
  std::string address;
  GDBusConnection* connection = nullptr;  // this process's session bus
};
// Created on the first SetUp and shared by every later test, because GLib keeps one session
// connection per process; TearDownTestSuite frees it.
EdsSession* session = nullptr;

class EdsCalendarTest : public ::testing::Test {
 protected:
  // The process's reference to the session connection is dropped before the session is deleted.
  // Deleting it destroys the members in reverse order: bus first, then the temp folder.
  static void TearDownTestSuite() {
    if (session == nullptr) return;
    if (session->connection != nullptr) g_object_unref(session->connection);
    // EDS's daemons leave with the bus.
    delete session;
    session = nullptr;
  }

  void SetUp() override {
    // Runs before start_session, so the EDS check comes before any bus is started.
    KAVRO_REQUIRE_EDS();
    // Only the first test starts the session. If the start failed, session stays set with a null
    // connection, so each later test fails at the assertion below instead of retrying.
    if (session == nullptr) start_session();
    ASSERT_NE(session->connection, nullptr) << "the private session bus did not start";
  }

  // The environment must be set before g_bus_get_sync. GLib creates the process's session
  // connection on that first call from DBUS_SESSION_BUS_ADDRESS and reuses it afterwards.
  static void start_session() {
    session = new EdsSession;
    Result<std::unique_ptr<testing::EdsBus>> started = testing::EdsBus::start(session->dir / "eds");
    // On failure the session stays allocated with no bus and a null connection, which SetUp then
    // reports.
    if (!started.ok()) return;
    session->bus = std::move(started).value();
    session->address = session->bus->address();
    // libecal in this process sees only the test's home, as the daemons do.
    for (const auto& [name, value] : session->bus->environment()) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address.c_str(), 1);
    // The error is dropped; a null connection is what SetUp's assertion catches.
    session->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The suite ends the bus; that must not end this process.
    if (session->connection != nullptr) {
      g_dbus_connection_set_exit_on_close(session->connection, FALSE);
    }
  }

  // A forced folder wins over EDS, as the third test checks. Without one, the calendars go to EDS
  // on the suite's bus when the probe finds it there, else to fallback().
  calendar::DesktopCalendars desktop(std::optional<fs::path> forced = std::nullopt) {
    return calendar::DesktopCalendars(std::move(forced), fallback(), session->address, presence_,
                                      clock_);
  }
  // Lies under this test's temp folder. Tests check it was never made when EDS took the event.
  fs::path fallback() const { return tmp_.path() / "fallback"; }

  Result<Json> add(calendar::CalendarStoreBuilder& calendars, const CalendarRequest& request) {
    // Always passes confirmed = true, so the confirmation check never refuses these adds.
    return todo_add_to_calendar({paths_, calendars, clock_}, request, true);
  }

  // This test's own look at EDS, through libecal.
  GRef<ESourceRegistry> registry() {
    GError* error = nullptr;
    // A new registry on each call, so each look sees the sources as the daemon holds them now. A
    // failure counts as a test failure, and the empty ref is still returned.
    GRef<ESourceRegistry> reg(e_source_registry_new_sync(nullptr, &error));
    EXPECT_TRUE(reg) << (error ? error->message : "");
    g_clear_error(&error);
    return reg;
  }
  GRef<ECalClient> open(ESourceRegistry* reg, const char* uid) {
    GRef<ESource> source(e_source_registry_ref_source(reg, uid));
    // A UID the registry doesn't know gives null without failing the test; only a failed connect
    // fails it.
    if (!source) return nullptr;
    GError* error = nullptr;
    // (guint32)-1 is the largest wait the parameter can take for the backend to connect.
    EClient* client = e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                static_cast<guint32>(-1), nullptr, &error);
    EXPECT_NE(client, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return GRef<ECalClient>(client != nullptr ? E_CAL_CLIENT(client) : nullptr);
  }
  // Every event of the calendar, as "UID|SUMMARY|DTSTART|DTEND|DESCRIPTION".
  std::vector<std::string> events_in(const char* calendar_uid) {
    std::vector<std::string> out;
    GRef<ESourceRegistry> reg = registry();
    if (!reg) return out;
    GRef<ECalClient> client = open(reg.get(), calendar_uid);
    if (!client) return out;
    GSList* comps = nullptr;
    GError* error = nullptr;
    // The query "#t" matches every object, so events written by other programs are listed too.
    EXPECT_TRUE(
        e_cal_client_get_object_list_as_comps_sync(client.get(), "#t", &comps, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    for (GSList* l = comps; l != nullptr; l = l->next) {
      ICalComponent* ev = e_cal_component_get_icalcomponent(E_CAL_COMPONENT(l->data));
      const char* description = i_cal_component_get_description(ev);
      out.push_back(std::string(i_cal_component_get_uid(ev)) + "|" +
                    i_cal_component_get_summary(ev) + "|" +
                    ical_time(i_cal_component_get_dtstart(ev)) + "|" +
                    ical_time(i_cal_component_get_dtend(ev)) + "|" +
                    (description != nullptr ? description : "<none>"));
    }
    // Frees the list and unrefs each component it holds.
    g_slist_free_full(comps, g_object_unref);
    // Sorted so that comparisons don't depend on the order EDS returns objects in.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The change is written back through the registry so the daemons see it. The ASSERTs here end
  // only this helper, not the calling test.
  void set_enabled(const char* uid, bool enabled) {
    GRef<ESourceRegistry> reg = registry();
    GRef<ESource> source(e_source_registry_ref_source(reg.get(), uid));
    ASSERT_TRUE(source);
    e_source_set_enabled(source.get(), enabled);
    GError* error = nullptr;
    ASSERT_TRUE(e_source_write_sync(source.get(), nullptr, &error))
        << (error ? error->message : "");
  }
  // A second local calendar that takes events, removed at the end of the test.
  void add_calendar(const char* uid, const char* title) {
    GRef<ESourceRegistry> reg = registry();
    ASSERT_TRUE(reg);
    GError* error = nullptr;
    ESource* source = e_source_new_with_uid(uid, nullptr, &error);
    ASSERT_NE(source, nullptr) << (error ? error->message : "");
    e_source_set_display_name(source, title);
    // Hung under the "local-stub" source with the "local" backend, giving a calendar on this
    // computer that takes events.
    e_source_set_parent(source, "local-stub");
    e_source_backend_set_backend_name(
        E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR)), "local");
    // The list holds the only reference the test keeps, and it is dropped whether or not creation
    // succeeds.
    GList* sources = g_list_append(nullptr, source);
    const bool made = e_source_registry_create_sources_sync(reg.get(), sources, nullptr, &error);
    g_list_free_full(sources, g_object_unref);
    ASSERT_TRUE(made) << (error ? error->message : "");
    // Recorded only after a successful create, so TearDown never tries to remove a calendar that
    // was never made.
    added_calendars_.push_back(uid);
  }
  void TearDown() override {
    // Skipped when the session never connected, and removal errors are ignored. The default
    // calendar and enabled states are not reset here; the tests put those back themselves.
    if (session == nullptr || session->connection == nullptr) return;
    for (const std::string& uid : added_calendars_) {
      GRef<ESourceRegistry> reg = registry();
      GRef<ESource> source(reg ? e_source_registry_ref_source(reg.get(), uid.c_str()) : nullptr);
      if (source) (void)e_source_remove_sync(source.get(), nullptr, nullptr);
    }
  }
  // Writes `uid` straight into a calendar, as another program would.
  void put_event(const char* calendar_uid, const std::string& uid, const char* summary) {
    GRef<ESourceRegistry> reg = registry();
    GRef<ECalClient> client = open(reg.get(), calendar_uid);
    ASSERT_TRUE(client);
    // Fixed times, 01:00–02:00Z on the event day, with the CRLF line ends iCalendar text uses.
    const std::string text = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary +
                             "\r\nDTSTART:20250307T010000Z\r\nDTEND:20250307T020000Z\r\n"
                             "END:VEVENT\r\n";
    GRef<ICalComponent> event(i_cal_component_new_from_string(text.c_str()));
    ASSERT_TRUE(event);
    GError* error = nullptr;
    ASSERT_TRUE(e_cal_client_create_object_sync(
        client.get(), event.get(), E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr, &error))
        << (error ? error->message : "");
  }
  // The events of `calendar_uid` whose UID is `uid`.
  std::vector<std::string> events_with(const char* calendar_uid, const std::string& uid) {
    std::vector<std::string> out;
    for (const std::string& event : events_in(calendar_uid)) {
      // Matching on the UID plus "|" as a prefix keeps a longer UID that starts the same from
      // counting.
      if (event.rfind(uid + "|", 0) == 0) out.push_back(event);
    }
    return out;
  }
  // Sets the desktop's default through the registry. Callers set kPersonal back right after their
  // add, before any assertion can end the test early.
  void set_default(const char* uid) {
    GRef<ESourceRegistry> reg = registry();
    GRef<ESource> source(e_source_registry_ref_source(reg.get(), uid));
    ASSERT_TRUE(source);
    e_source_registry_set_default_calendar(reg.get(), source.get());
  }

  // Declared before paths_, which is built from its path.
  TempDir tmp_;
  AppPaths paths_ = AppPaths::under(tmp_.path());
  // Declared before presence_, which takes it; members are initialized in declaration order.
  testing::FakeClock clock_{kEventDay};
  // The real bus probe, so the calendars see whatever the address they are given actually holds.
  calendar::EdsPresence presence_{std::make_unique<calendar::GioEdsBusProbe>(), clock_};
  std::vector<std::string> added_calendars_;
};

TEST_F(EdsCalendarTest, TodoBecomesOneEventInTheDefaultCalendar) {
  // The stored title carries spaces and a control byte. The expected summary "Prepare slides"
  // shows both are dropped, and that the request's "ignored" title loses to the stored one.
  ASSERT_TRUE(store::save_store_value(paths_, kTodoStore,
                                      Json{{"id", "todo:eds-1"},
                                           {"title", "  Prepare slides\x01  "},
                                           {"sourceTitle", "Weekly sync"}})
                  .ok());
  calendar::DesktopCalendars calendars = desktop();
  Result<Json> added = add(calendars, {"todo:eds-1", "ignored", std::nullopt,
                                       "2025-03-07T10:00:00+08:00", "2025-03-07T11:30:00+08:00"});
  ASSERT_TRUE(added.ok()) << added.error();
  // Derived from the to-do id alone, so the second add below finds the same event.
  const std::string uid = todo_event_uid("todo:eds-1");
  EXPECT_EQ((*added)["calendarEventId"], uid);
  EXPECT_EQ((*added)["calendarStartAt"], "2025-03-07T10:00:00+08:00");
  EXPECT_EQ((*added)["calendarDestination"], (Json{{"kind", "calendar"}, {"title", "Personal"}}));
  // 10:00+08:00 is 02:00Z and 11:30+08:00 is 03:30Z, hence 20250307T020000Z and 20250307T033000Z.
  // The description is a fixed first line followed by the source title.
  const std::vector<std::string> expected = {uid +
                                             "|Prepare slides|20250307T020000Z|20250307T033000Z|"
                                             "来自 Kavro 待办\n来源：Weekly sync"};
  EXPECT_EQ(events_in(kPersonal), expected);
  // EDS took the event, so the folder fallback was never created.
  EXPECT_FALSE(fs::exists(fallback()));
  // The answer is not stored with the to-do.
  Result<std::optional<Json>> stored = store::get_store_value(paths_, kTodoStore, "todo:eds-1");
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_FALSE((*stored)->contains("calendarDestination"));
  EXPECT_EQ((**stored)["calendarEventId"], uid);

  // Adding it again changes nothing in the calendar.
  clock_.advance(std::chrono::minutes(3));
  Result<Json> again = add(calendars, {"todo:eds-1", "ignored", std::nullopt,
                                       "2025-03-07T10:00:00+08:00", "2025-03-07T11:30:00+08:00"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["calendarEventId"], uid);
  EXPECT_EQ(events_in(kPersonal), expected);

  // The permission side reads full access, and asking changes nothing.
  EXPECT_EQ(calendar_authorization_status(calendars), 3);
  request_calendar_permission(calendars);
  EXPECT_EQ(calendar_authorization_status(calendars), 3);
}

// The desktop's default calendar changes between two adds of one to-do: the
// event moves to the new default instead of being written there a second time.
TEST_F(EdsCalendarTest, TodoAddedAgainAfterTheDefaultChangedIsOneEvent) {
  // Work exists only in this test; TearDown removes it.
  add_calendar(kWork, "Work");
  ASSERT_TRUE(
      store::save_store_value(paths_, kTodoStore, Json{{"id", "todo:moved"}, {"title", "Review"}})
          .ok());
  calendar::DesktopCalendars calendars = desktop();
  Result<Json> first =
      add(calendars, {"todo:moved", "Review", {}, "2025-03-07T02:00:00Z", "2025-03-07T03:00:00Z"});
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string uid = todo_event_uid("todo:moved");
  // Personal is the default at this point, so it holds the one copy.
  ASSERT_EQ(events_with(kPersonal, uid).size(), 1u);

  set_default(kWork);
  Result<Json> again =
      add(calendars, {"todo:moved", "Review", {}, "2025-03-07T06:00:00Z", "2025-03-07T07:00:00Z"});
  // Set back before the assertions, since a failing ASSERT would return and leave Work as the
  // default for the tests that follow.
  set_default(kPersonal);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["calendarDestination"]["title"], "Work");
  EXPECT_EQ(events_with(kPersonal, uid), std::vector<std::string>());
  EXPECT_EQ(events_with(kWork, uid),
            std::vector<std::string>{uid + "|Review|20250307T060000Z|20250307T070000Z|<none>"});

  // Copies that already lie in two calendars become one, in the calendar the
  // event goes to.
  const std::string twice = todo_event_uid("todo:twice");
  // Two copies under one UID are written directly into two calendars, as if by another program.
  put_event(kPersonal, twice, "Old copy");
  put_event(kWork, twice, "Old copy");
  calendar::EdsCalendarStore store(clock_);
  Result<calendar::FullAccessToken> token = store.authorize();
  ASSERT_TRUE(token.ok()) << token.error();
  calendar::CalendarEvent event;
  event.title = "Merged";
  event.uid = twice;
  // Naming Personal as the target makes the store delete the Work copy and replace the Personal
  // one. kEventDay gives 01:00–02:00Z.
  event.calendar_id = kPersonal;
  event.start_date = kEventDay;
  event.end_date = kEventDay + std::chrono::hours(1);
  Result<std::string> saved = store.save(*token, event);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // A save answers with the event's UID.
  EXPECT_EQ(*saved, twice);
  EXPECT_EQ(events_with(kWork, twice), std::vector<std::string>());
  EXPECT_EQ(events_with(kPersonal, twice),
            std::vector<std::string>{twice + "|Merged|20250307T010000Z|20250307T020000Z|<none>"});
}

TEST_F(EdsCalendarTest, WithoutEdsOnTheBusTheEventIsAnICalendarFile) {
  // A private bus that carries no EDS services.
  Result<std::unique_ptr<testing::PrivateSessionBus>> plain =
      testing::PrivateSessionBus::start(tmp_.path() / "plain-bus");
  ASSERT_TRUE(plain.ok()) << plain.error();
  calendar::GioEdsBusProbe probe;
  // Three answers: a bus without EDS, an address with no socket behind it, and the suite's bus
  // with EDS.
  EXPECT_EQ(probe.ask((*plain)->address()), calendar::EdsOnBus::kAbsent);
  EXPECT_EQ(probe.ask("unix:path=" + (tmp_.path() / "no-bus").string()),
            calendar::EdsOnBus::kAbsent);
  EXPECT_EQ(probe.ask(session->address), calendar::EdsOnBus::kPresent);

  // Given the plain bus, the desktop falls back to fallback() and writes <uid>.ics into its
  // "kavro" folder.
  calendar::DesktopCalendars calendars(std::nullopt, fallback(), (*plain)->address(), presence_,
                                       clock_);
  Result<Json> added =
      add(calendars,
          {"todo:file", "Call the bank", {}, "2025-03-07T02:00:00Z", "2025-03-07T02:30:00Z"});
  ASSERT_TRUE(added.ok()) << added.error();
  const fs::path file = fallback() / "kavro" / (todo_event_uid("todo:file") + ".ics");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ((*added)["calendarDestination"],
            (Json{{"kind", "folder"}, {"path", (fallback() / "kavro").string()}}));
  // The folder store also reports 3, full access.
  EXPECT_EQ(calendar_authorization_status(calendars), 3);
  // No EDS event starts with this to-do's UID, so the event went only to the file.
  for (const std::string& event : events_in(kPersonal)) {
    EXPECT_NE(event.rfind(todo_event_uid("todo:file"), 0), 0u) << event;
  }

  // KAVRO_CALENDAR_DIR's folder wins over EDS on the bus.
  calendar::DesktopCalendars forced = desktop(tmp_.path() / "forced");
  // The forced folder gets its own kavro/<uid>.ics even though EDS is on the suite's bus.
  added =
      add(forced, {"todo:forced", "Pay rent", {}, "2025-03-07T02:00:00Z", "2025-03-07T02:30:00Z"});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "forced" / "kavro" /
                                  (todo_event_uid("todo:forced") + ".ics")));
}

TEST_F(EdsCalendarTest, ReadOnlyCalendarsAreRefusedWithTheirText) {
  // A read-only default (birthdays) is passed over for the first calendar
  // that takes events.
  set_default(kBirthdays);
  calendar::DesktopCalendars calendars = desktop();
  Result<Json> added = add(
      calendars, {"todo:ro", "Renew passport", {}, "2025-03-08T02:00:00Z", "2025-03-08T03:00:00Z"});
  // Set back before asserting, so a failure can't leave Birthdays as the default.
  set_default(kPersonal);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ((*added)["calendarDestination"]["title"], "Personal");

  // With Personal switched off only read-only calendars are left.
  set_enabled(kPersonal, false);
  // Stored so the check below can see that a refused add leaves the record untouched.
  ASSERT_TRUE(
      store::save_store_value(paths_, kTodoStore, Json{{"id", "todo:none"}, {"title", "T"}}).ok());
  Result<Json> refused =
      add(calendars, {"todo:none", "T", {}, "2025-03-08T02:00:00Z", "2025-03-08T03:00:00Z"});
  // Re-enabled before the assertions, for the same reason.
  set_enabled(kPersonal, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "日历中没有任何可写入的日历，请先在 日历 App 中添加账户或日历");
  Result<std::optional<Json>> stored = store::get_store_value(paths_, kTodoStore, "todo:none");
  ASSERT_TRUE(stored.ok() && *stored);
  // The refusal wrote no event id onto the stored to-do.
  EXPECT_FALSE((*stored)->contains("calendarEventId"));

  // The service's own refusal of a write, through the store.
  calendar::EdsCalendarStore store(clock_);
  Result<calendar::FullAccessToken> token = store.authorize();
  ASSERT_TRUE(token.ok()) << token.error();
  calendar::CalendarEvent event;
  event.title = "Not here";
  // Birthdays is read-only. Here EDS itself refuses, and the store puts "save failed: " before the
  // service's message.
  event.calendar_id = kBirthdays;
  event.start_date = kEventDay;
  event.end_date = kEventDay + std::chrono::hours(1);
  Result<std::string> saved = store.save(*token, event);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "save failed: Cannot create calendar object: Permission denied");
}

TEST_F(EdsCalendarTest, StoreListsFindsAndMovesEvents) {
  calendar::EdsCalendarStore store(clock_);
  // On EDS the status is read as full access without any prompt.
  EXPECT_EQ(store.authorization_status(), calendar::AuthStatus::kFullAccess);
  Result<calendar::FullAccessToken> token = store.authorize();
  ASSERT_TRUE(token.ok()) << token.error();
  std::vector<calendar::Calendar> lists = store.lists();
  // At least Personal and Birthdays are listed.
  ASSERT_GE(lists.size(), 2u);
  auto find = [&](const char* id) {
    return std::find_if(lists.begin(), lists.end(),
                        [&](const calendar::Calendar& c) { return c.identifier == id; });
  };
  ASSERT_NE(find(kPersonal), lists.end());
  EXPECT_EQ(find(kPersonal)->title, "Personal");
  EXPECT_TRUE(find(kPersonal)->allows_modifications);
  EXPECT_TRUE(find(kPersonal)->source_title.has_value());
  ASSERT_NE(find(kBirthdays), lists.end());
  EXPECT_FALSE(find(kBirthdays)->allows_modifications);
  // Personal is the default here, because the earlier tests set it back.
  std::optional<calendar::Calendar> chosen = store.default_calendar(*token);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->identifier, kPersonal);
  // An EDS calendar has no folder, so folder_of answers nullopt.
  EXPECT_EQ(store.folder_of(*chosen), std::nullopt);

  calendar::CalendarEvent event;
  event.title = "Standup";
  event.start_date = kEventDay;
  event.end_date = kEventDay + std::chrono::minutes(15);
  event.calendar_id = "no-such-calendar";
  // An unknown calendar id and an unknown event identifier each give their own text naming the
  // value.
  EXPECT_EQ(store.save(*token, event).error(), "calendar not found: no-such-calendar");
  event.calendar_id.reset();
  event.identifier = "no-such-event";
  EXPECT_EQ(store.save(*token, event).error(), "event not found: no-such-event");
  event.identifier.reset();
  // With neither a calendar nor an identifier set, the event goes to the default, Personal, as
  // events_in below shows.
  Result<std::string> uid = store.save(*token, event);
  ASSERT_TRUE(uid.ok()) << uid.error();
  // Saving again with the identifier updates that event in place. Both times move one hour, to
  // 02:00Z and 02:15Z.
  event.identifier = *uid;
  event.title = "Standup (later)";
  event.start_date = *event.start_date + std::chrono::hours(1);
  event.end_date = *event.end_date + std::chrono::hours(1);
  ASSERT_EQ(store.save(*token, event).value(), *uid);
  const std::vector<std::string> events = events_in(kPersonal);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      *uid + "|Standup (later)|20250307T020000Z|20250307T021500Z|<none>"),
            events.end());
}

}  // namespace
}  // namespace kavro::agents
