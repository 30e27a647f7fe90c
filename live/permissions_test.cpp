// live/permissions_test.cpp
// The capture program's permission reports, the request by kind and the
// settings it opens, the real one-shot run, and the session folder rules.
#include "live/permissions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/file_io.h"
#include "live/permissions_fake.h"
#include "live/permissions_panes.h"
#include "live/session_folder.h"
#include "testing/fake_app.h"
#include "testing/fake_task_runner.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;

// parse_permission_report reads only the last line that holds non-space characters, and a trailing
// CR is ignored. Fields that are missing or of the wrong type fall to "denied" or false, and an
// "event" field plays no part. The calendar comes from the second argument, "granted" here, and
// systemAudioRequired is true in every case shown.
TEST(PermissionReport, ReadsTheLastNonBlankLine) {
  struct Case {
    const char* output;
    const char* json;  // the status, or null for an error
    const char* error;
  } cases[] = {
      {"{\"event\":\"permissionStatus\",\"microphone\":\"granted\",\"systemAudio\":\"granted\"}"
       "\n\n   \n",
       R"({"microphone":"granted","systemAudio":"granted","calendar":"granted","systemAudioRequired":true,"restartRequired":false})",
       nullptr},
      {"{\"microphone\":\"denied\"}\n{\"microphone\":\"notDetermined\",\"systemAudio\":\"granted\","
       "\"restartRequired\":true}\r\n",
       R"({"microphone":"notDetermined","systemAudio":"granted","calendar":"granted","systemAudioRequired":true,"restartRequired":true})",
       nullptr},
      {"{\"event\":\"error\",\"message\":\"x\"}",
       R"({"microphone":"denied","systemAudio":"denied","calendar":"granted","systemAudioRequired":true,"restartRequired":false})",
       nullptr},
      {"{\"microphone\":1,\"systemAudio\":null,\"restartRequired\":\"yes\"}",
       R"({"microphone":"denied","systemAudio":"denied","calendar":"granted","systemAudioRequired":true,"restartRequired":false})",
       nullptr},
      {"", nullptr, "sonotap returned no permission status"},
      {" \n\t\n", nullptr, "sonotap returned no permission status"},
  };
  for (const Case& c : cases) {
    Result<PermissionStatus> s = parse_permission_report(c.output, "granted");
    if (c.json) {
      ASSERT_TRUE(s.ok()) << c.output << ": " << s.error();
      EXPECT_EQ(s->to_json().dump(), c.json);
    } else {
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // When the last non-blank line is not JSON, the failure text starts with "invalid permission
  // status: ". rfind(prefix, 0) == 0 checks only that prefix, not the parser's detail that follows
  // it.
  Result<PermissionStatus> bad = parse_permission_report("ok\nnot json \xff\n", "granted");
  EXPECT_EQ(bad.error().rfind("invalid permission status: ", 0), 0u) << bad.error();
}

TEST(RequestPermission, ByKind) {
  FakePermissionService service;
  // System audio is denied here, so the systemAudio request below should open the "screen"
  // settings once.
  service.set(PermissionStatus{"granted", "denied", "granted", true, false});
  std::vector<std::string> opened;
  int microphone_requests = 0;
  Status open_answer = Status::Ok();
  auto open = [&](std::string_view kind) {
    opened.emplace_back(kind);
    return open_answer;
  };
  auto ask = [&] {
    ++microphone_requests;
    return 3;
  };
  // "screen" is a settings kind, not a request kind, so it is refused before anything is requested
  // or opened.
  EXPECT_EQ(live_translation_request_permission(service, ask, open, "screen").error(),
            "permission kind must be microphone, systemAudio or calendar");
  ASSERT_TRUE(live_translation_request_permission(service, ask, open, "systemAudio").ok());
  EXPECT_EQ(opened, std::vector<std::string>{"screen"});
  EXPECT_EQ(service.request_calls(), 1);
  // ask's return value of 3 is discarded; only the call count matters, and the answer comes from
  // service.permission_status().
  ASSERT_TRUE(live_translation_request_permission(service, ask, open, "microphone").ok());
  EXPECT_EQ(microphone_requests, 1);
  ASSERT_TRUE(live_translation_request_permission(service, ask, open, "calendar").ok());
  // Neither the microphone request nor the calendar request opens settings, so opened still holds
  // only the systemAudio entry.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(service.calendar_requests(), 1);
  // systemAudio also maps to "screen": only "microphone" and "calendar" keep their own settings.
  for (const char* kind : {"screen", "systemAudio", "anything"}) {
    EXPECT_EQ(privacy_pane_kind(kind), "screen");
  }
  EXPECT_EQ(privacy_pane_kind("microphone"), "microphone");
  // Settings that cannot open do not change the answer: the status, as reported.
  open_answer = Unavailable("No sound settings program is installed");
  Result<PermissionStatus> still_denied =
      live_translation_request_permission(service, ask, open, "systemAudio");
  ASSERT_TRUE(still_denied.ok()) << still_denied.error();
  EXPECT_EQ(*still_denied, (PermissionStatus{"granted", "denied", "granted", true, false}));
  EXPECT_EQ(opened.size(), 2u);
  // The devices answer is fixed, with keys in insertion order.
  EXPECT_EQ(live_translation_audio_devices().dump(),
            R"({"defaultInput":null,"defaultOutput":null,"inputs":[],"outputs":[]})");
}

TEST(CalendarStatusText, FromTheRawAccess) {
  // Only 3 gives "granted" and only 1 and 2 give "denied"; every other value, negative or out of
  // range, gives "notDetermined".
  const std::pair<int, const char*> cases[] = {
      {0, "notDetermined"}, {1, "denied"},        {2, "denied"},        {3, "granted"},
      {4, "notDetermined"}, {5, "notDetermined"}, {-1, "notDetermined"}};
  for (const auto& [raw, text] : cases) EXPECT_EQ(calendar_status_text(raw), text) << raw;
}

TEST(LinuxPermissionService, RunsTheCaptureProgramFromTheResourceFolder) {
  testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  fs::create_directories(dir / "resources");
  // Links the built capture program into a temporary resources folder, where
  // LinuxPermissionService looks for it under AppPaths.
  fs::create_symlink(fs::path(KAVRO_SONOTAP_DIR) / "sonotap", dir / "resources" / "sonotap");
  ::setenv("SONOTAP_FAKE_PERMISSIONS", "denied,granted", 1);
  // The calendar value is the calendar bridge's answer, asked at each query.
  int calendar_access = 2;
  int calendar_requests = 0;
  LinuxPermissionService service(
      paths, CalendarAccess{[&] { return calendar_access; }, [&] { ++calendar_requests; }},
      [] { return 2; });
  Result<PermissionStatus> status = service.permission_status();
  // Changing the value between two queries shows that the calendar is asked afresh at each
  // permission_status call: 2 gives "denied", then 3 gives "granted".
  calendar_access = 3;
  service.request_calendar_permission();
  Result<PermissionStatus> again = service.permission_status();
  ::unsetenv("SONOTAP_FAKE_PERMISSIONS");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->microphone, "denied");
  EXPECT_EQ(status->system_audio, "granted");
  EXPECT_EQ(status->calendar, "denied");
  EXPECT_FALSE(status->restart_required);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->calendar, "granted");
  // request_calendar_permission goes to the second CalendarAccess callback, exactly once.
  EXPECT_EQ(calendar_requests, 1);
}

// The status's microphone is the desk's own authorisation, whatever the
// capture program reports; only the system-audio request passes on the
// capture program's word.
TEST(LinuxPermissionService, TheMicrophoneIsTheDesksOwnAuthorisation) {
  testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  fs::create_directories(dir / "resources");
  fs::create_symlink(fs::path(KAVRO_SONOTAP_DIR) / "sonotap", dir / "resources" / "sonotap");
  struct Case {
    const char* report;  // the capture program's "microphone,systemAudio"
    int desk;            // the desk's own authorisation
    const char* status;  // the status's microphone
    const char* request;  // the system-audio request's microphone
  };
  // The desk values map as calendar_status_text does: 0 and 7 give notDetermined, 1 and 2 denied,
  // 3 granted. The report's first field reaches only the system-audio request's answer.
  const Case cases[] = {
      {"granted,granted", 0, "notDetermined", "granted"},
      {"granted,granted", 2, "denied", "granted"},
      {"granted,granted", 1, "denied", "granted"},
      {"denied,granted", 3, "granted", "denied"},
      {"notDetermined,denied", 3, "granted", "notDetermined"},
      {"denied,denied", 7, "notDetermined", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.report) + " " + std::to_string(c.desk));
    ::setenv("SONOTAP_FAKE_PERMISSIONS", c.report, 1);
    LinuxPermissionService service(paths, CalendarAccess{}, [&] { return c.desk; });
    Result<PermissionStatus> status = service.permission_status();
    Result<PermissionStatus> requested = service.request_system_audio();
    ::unsetenv("SONOTAP_FAKE_PERMISSIONS");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->microphone, c.status);
    ASSERT_TRUE(requested.ok()) << requested.error();
    EXPECT_EQ(requested->microphone, c.request);
    // System audio comes from the report's second field in both calls, so the two must agree.
    EXPECT_EQ(status->system_audio, requested->system_audio);
  }
  // Without an authorisation to ask, nothing is determined.
  ::setenv("SONOTAP_FAKE_PERMISSIONS", "granted,granted", 1);
  // With a null authorisation callback, the microphone is "notDetermined" even though the report
  // grants it.
  Result<PermissionStatus> unasked =
      LinuxPermissionService(paths, CalendarAccess{}, nullptr).permission_status();
  ::unsetenv("SONOTAP_FAKE_PERMISSIONS");
  ASSERT_TRUE(unasked.ok()) << unasked.error();
  EXPECT_EQ(unasked->microphone, "notDetermined");
}

// A query that outlasts its limit names what it still waits for: the
// capture program, or, once that has answered, the calendar's access (a
// session bus that does not answer) or the desk's own microphone check.
TEST(LivePermissionLimit, TheMessageNamesWhatDidNotAnswer) {
  struct Case {
    PermissionWait hung;
    std::chrono::milliseconds limit;
    const char* message;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {PermissionWait::kCaptureProgram, milliseconds(200),
       "sonotap did not report the permission status within 200 ms"},
      {PermissionWait::kCalendar, milliseconds(5000),
       "the calendar status did not come within 5 s: the session bus or the calendar service does "
       "not answer"},
      {PermissionWait::kMicrophone, milliseconds(5000),
       "the microphone status did not come within 5 s: the audio server does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::TempDir dir;
    const AppPaths paths = AppPaths::under(dir.path());
    fs::create_directories(dir / "resources");
    // The capture program answers at once, or once the test lets it.
    const fs::path program = dir / "resources" / "sonotap";
    // The script prints a report. In the capture-program case it first polls every 50 ms for a
    // "go" file, so the program hangs until the test creates that file.
    std::ofstream(program) << "#!/bin/sh\n"
                           << (c.hung == PermissionWait::kCaptureProgram
                                   ? "while [ ! -e '" + (dir / "go").string() +
                                         "' ]; do sleep 0.05; done\n"
                                   : std::string())
                           << "echo '{\"microphone\":\"granted\",\"systemAudio\":\"granted\"}'\n";
    fs::permissions(program, fs::perms::owner_all);
    std::mutex mu;
    std::condition_variable go_changed;
    bool go = false;
    // Builds a callback that blocks on go only when its stage is the hung one; otherwise it
    // returns answer at once (3, granted). which and answer are copied because step's parameters
    // end when step returns.
    auto step = [&](PermissionWait which, int answer) {
      return [&, which, answer] {
        std::unique_lock lock(mu);
        if (c.hung == which) go_changed.wait(lock, [&] { return go; });
        return answer;
      };
    };
    LinuxPermissionService service(
        paths, CalendarAccess{step(PermissionWait::kCalendar, 3), nullptr},
        step(PermissionWait::kMicrophone, 3));
    // One worker thread. live_translation_permissions gives up at c.limit, and the message names
    // the stage the watch last noted: 200 ms prints as "200 ms", 5000 ms as "5 s".
    testing::ThreadPoolTaskRunner blocking(1);
    Result<PermissionStatus> status = live_translation_permissions(service, blocking, c.limit);
    EXPECT_EQ(status.status().code(), StatusCode::kDeadlineExceeded);
    EXPECT_EQ(status.error(), c.message);
    // Let the query end before the runner is gone.
    std::ofstream(dir / "go") << "";
    {
      std::lock_guard lock(mu);
      go = true;
    }
    go_changed.notify_all();
  }
}

// The asked status answers once, with whichever comes first of the query
// and the limit; with neither (both runners stopped), that the query was
// dropped.
TEST(AskedPermissionStatus, AnswersOnceWithWhicheverComesFirst) {
  // In kQuery the blocking task runs first, and the later timer is ignored by AskedStatus's
  // answered_ flag. In kLimit the timer wins and the late query answer is ignored. In kNeither
  // both fake runners are destroyed with their tasks unrun. Dropping the blocking task releases
  // the last `dropped` handle, whose deleter answers Cancelled, while the dropped timer adds
  // nothing.
  enum class First { kQuery, kLimit, kNeither };
  struct Case {
    First first;
    const char* answer;  // the status's JSON, or the failure's text
  } cases[] = {
      {First::kQuery,
       R"({"microphone":"granted","systemAudio":"granted","calendar":"denied","systemAudioRequired":true,"restartRequired":false})"},
      {First::kLimit, "sonotap did not report the permission status within 10 s"},
      {First::kNeither, "the permission query was dropped before it ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakePermissionService service;
    service.set(PermissionStatus{"granted", "granted", "denied", true, false});
    std::vector<std::string> answers;
    {
      testing::FakeTaskRunner blocking;
      testing::FakeTaskRunner timers;
      ask_permission_status(service, blocking, timers, std::chrono::seconds(10),
                            [&answers](Result<PermissionStatus> status) {
                              answers.push_back(status.ok() ? status->to_json().dump()
                                                            : status.error());
                            });
      EXPECT_TRUE(answers.empty());
      if (c.first == First::kQuery) {
        blocking.run_all();
        timers.advance(std::chrono::seconds(10));
      } else if (c.first == First::kLimit) {
        timers.advance(std::chrono::seconds(10));
        blocking.run_all();  // a late answer
      }
    }
    // A single-element vector checks both which answer came and that it came exactly once.
    EXPECT_EQ(answers, std::vector<std::string>{c.answer});
  }
}

TEST(SessionFolder, StaysInsideTheRecordingsFolder) {
  testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  // The recordings folder is data/live-translations/recovery under the app root.
  Result<fs::path> base = recordings_dir(paths);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, dir.path() / "data" / "live-translations" / "recovery");
  EXPECT_EQ(session_folder(paths, "s-1.a_b").value(), *base / "s-1.a_b");
  // Names made only of three or more dots are ordinary folder names. ".", "..", the empty name and
  // any name with a slash are refused with kInvalidSessionIdMessage.
  for (const char* dots : {"...", "...."}) {  // ordinary folder names inside it
    EXPECT_EQ(session_folder(paths, dots).value(), *base / dots) << dots;
  }
  for (const char* bad : {".", "..", "", "a/b", "../x"}) {
    EXPECT_EQ(session_folder(paths, bad).error(), kInvalidSessionIdMessage) << bad;
  }
}

TEST(RecoveryManifest, GoldenBytes) {
  RecoveryManifest m{"s1", "Weekly sync", "en", "zh", "2026-03-01T08:15:30.250Z", std::nullopt};
  // to_text writes JSON indented by two spaces, in field order. A nullopt provider is left out.
  EXPECT_EQ(
      m.to_text(),
      "{\n  \"sessionId\": \"s1\",\n  \"title\": \"Weekly sync\",\n  \"sourceLanguage\": "
      "\"en\",\n  \"targetLanguage\": \"zh\",\n  \"startedAt\": \"2026-03-01T08:15:30.250Z\"\n}");
  m.provider = "volc";
  m.title = "会议 \"A\"";
  EXPECT_EQ(m.to_text(),
            "{\n  \"sessionId\": \"s1\",\n  \"title\": \"会议 \\\"A\\\"\",\n  \"sourceLanguage\": "
            "\"en\",\n  \"targetLanguage\": \"zh\",\n  \"startedAt\": "
            "\"2026-03-01T08:15:30.250Z\",\n  \"provider\": \"volc\"\n}");
}

}  // namespace
}  // namespace kavro::live
