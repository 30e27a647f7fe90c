// live/start_permissions_test.cpp
// The permission steps of a start on fake time: every request of the steps
// is held until the test has moved the clock and lets it answer, so a busy
// machine (each answer late, the steps as a whole past the limit) and a part
// that does not answer are told apart without waiting for either. With the
// real status query and capture program, a calendar that never answers
// holds up no start.
#include "live/start_permissions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "live/permissions_panes.h"
#include "live/session_start.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{10000};

// A status as the desk reads it: the capture program's report, then (for
// the whole status) the calendar's access, then the desk's own microphone
// check, each one request that answers only when the test lets it.
class HeldPermissionService final : public PermissionService {
 public:
  Result<PermissionStatus> permission_status() override { return permission_status_noting(nullptr); }
  Result<PermissionStatus> permission_status_noting(const PermissionWaitNote& waiting) override {
    return held_status(waiting, {PermissionWait::kCaptureProgram, PermissionWait::kCalendar,
                                 PermissionWait::kMicrophone});
  }
  Result<PermissionStatus> capture_status_noting(const PermissionWaitNote& waiting) override {
    return held_status(waiting, {PermissionWait::kCaptureProgram, PermissionWait::kMicrophone});
  }
  Result<PermissionStatus> request_system_audio() override { return permission_status(); }

  // Waits until a request is held, and says what it waits for.
  PermissionWait next_request() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_.has_value(); });
    return *held_;
  }
  // Lets the held request answer.
  void answer() {
    std::lock_guard lock(mu_);
    held_.reset();
    ++answers_;
    changed_.notify_all();
  }
  // Lets every request from now on answer at once.
  void answer_all() {
    std::lock_guard lock(mu_);
    open_ = true;
    held_.reset();
    changed_.notify_all();
  }

 private:
  Result<PermissionStatus> held_status(const PermissionWaitNote& waiting,
                                       std::initializer_list<PermissionWait> requests) {
    for (PermissionWait what : requests) {
      if (waiting) waiting->waiting_for(what);
      hold(what);
    }
    return PermissionStatus{"granted", "granted", "granted", true, false};
  }
  void hold(PermissionWait what) {
    std::unique_lock lock(mu_);
    if (open_) return;
    held_ = what;
    const int before = answers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || answers_ > before; });
  }

  std::mutex mu_;  // guards held_, answers_, open_
  std::condition_variable changed_;
  std::optional<PermissionWait> held_;
  int answers_ = 0;
  bool open_ = false;
};

// One start's permission steps with their own clock and pool, on
// `permissions`; at its end `release` lets every request still held answer,
// so the pool can end.
struct Rig {
  Rig(const fs::path& dir, PermissionService& permissions, std::function<void()> release)
      : release(std::move(release)),
        app(dir),
        blocking(2),
        services{.app = app,
                 .manager = manager,
                 .clock = clock,
                 .timers = app.async_queue(),
                 .blocking = blocking,
                 .permissions = permissions,
                 .permission_limit = kLimit} {}
  ~Rig() { release(); }

  std::future<Status> check() {
    return std::async(std::launch::async, [this] {
      StartRequest request;
      request.session_id = "p1";
      request.source_language = "en";
      request.target_language = "zh";
      request.audio_sources = {"mic", "system"};
      return check_start_permissions(services, request);
    });
  }

  std::function<void()> release;
  testing::FakeApp app;
  testing::FakeClock clock;
  LiveTranslationManager manager;
  testing::ThreadPoolTaskRunner blocking;
  LiveServices services;
};

// Each request answers a little before the limit, so the two status
// queries of a start together take almost four limits: the start goes on.
// Then, in turn, each part keeps one request without an answer for the
// limit: the start is refused, naming it.
TEST(StartPermissions, TheLimitIsOnARequestWithoutAnAnswerNotOnTheStepsAsAWhole) {
  std::string audio_server = kAudioServerSilent;
  audio_server.replace(audio_server.find("{}"), 2, "10 s");
  struct Case {
    const char* name;
    int answered;         // requests that answer, each after 9.9 s, before one that does not
    std::string refusal;  // empty: every request answers and the start goes on
  };
  const Case cases[] = {
      {"busy machine", 4, ""},
      {"capture program silent", 0, audio_server},
      {"microphone check silent in the first status", 1, audio_server},
      {"microphone check silent in the second status", 3, audio_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    HeldPermissionService held;
    Rig rig(dir.path(), held, [&held] { held.answer_all(); });
    std::future<Status> answer = rig.check();
    for (int i = 0; i < c.answered; ++i) {
      EXPECT_NE(held.next_request(), PermissionWait::kCalendar);
      rig.clock.advance(milliseconds(9900));
      held.answer();
    }
    if (c.refusal.empty()) {
      const Status status = answer.get();
      EXPECT_TRUE(status.ok()) << status.message();
      continue;
    }
    EXPECT_NE(held.next_request(), PermissionWait::kCalendar);
    rig.clock.advance(kLimit);
    const Status status = answer.get();
    EXPECT_EQ(status.code(), StatusCode::kDeadlineExceeded);
    EXPECT_EQ(status.message(), c.refusal);
  }
}

// A calendar's access that comes only when the test lets it, as from a
// calendar service that is started on demand and never answers.
class SilentCalendar {
 public:
  int status() {
    std::unique_lock lock(mu_);
    ++asked_;
    changed_.wait(lock, [&] { return answering_; });
    return 3;  // full access
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void answer() {
    std::lock_guard lock(mu_);
    answering_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards asked_, answering_
  std::condition_variable changed_;
  int asked_ = 0;
  bool answering_ = false;
};

// The desk's own status query and the real capture program (its reported
// permissions set), with a calendar that does not answer: the start neither
// asks the calendar nor waits for it, for a microphone and system audio that
// are granted as for one that is missing; the permission panes still show
// the calendar's status once it answers.
TEST(StartPermissions, ACalendarThatNeverAnswersHoldsUpNoStart) {
  testing::TempDir dir;
  const AppPaths paths = AppPaths::under(dir.path());
  fs::create_directories(dir / "resources");
  fs::create_symlink(fs::path(KAVRO_SONOTAP_DIR) / "sonotap", dir / "resources" / "sonotap");
  struct Case {
    const char* report;   // the capture program's "microphone,systemAudio"
    const char* refusal;  // nullptr: the start goes on
  };
  const Case cases[] = {
      {"granted,granted", nullptr},
      {"granted,denied", kSystemAudioPermissionMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    testing::ScopedEnv report("SONOTAP_FAKE_PERMISSIONS", c.report);
    SilentCalendar calendar;
    LinuxPermissionService service(
        paths, CalendarAccess{[&calendar] { return calendar.status(); }, nullptr},
        [] { return 3; });
    Rig rig(dir.path(), service, [&calendar] { calendar.answer(); });
    std::future<Status> answer = rig.check();
    // A start that looked at the calendar would be refused here, its one
    // request silent for the limit.
    while (answer.wait_for(milliseconds(20)) != std::future_status::ready) {
      if (calendar.asked() > 0) {
        rig.clock.advance(kLimit);
        break;
      }
    }
    const Status status = answer.get();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.message(), c.refusal);
    }
    EXPECT_EQ(calendar.asked(), 0);

    calendar.answer();
    Result<PermissionStatus> shown = live_translation_permissions(service, rig.blocking, kLimit);
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_EQ(shown->calendar, "granted");
    EXPECT_EQ(calendar.asked(), 1);
  }
}

}  // namespace
}  // namespace kavro::live
