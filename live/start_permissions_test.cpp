// live/start_permissions_test.cpp
// The permission steps of a start on fake time: every request of the steps
// is held until the test has moved the clock and lets it answer, so a busy
// machine (each answer late, the steps as a whole past the limit) and a part
// that does not answer are told apart without waiting for either.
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
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kLimit{10000};

// A status as the desk reads it: the capture program's report, then the
// calendar's access, then the desk's own microphone check, each one request
// that answers only when the test lets it.
class HeldPermissionService final : public PermissionService {
 public:
  Result<PermissionStatus> permission_status() override { return permission_status_noting(nullptr); }
  Result<PermissionStatus> permission_status_noting(const PermissionWaitNote& waiting) override {
    for (PermissionWait what :
         {PermissionWait::kCaptureProgram, PermissionWait::kCalendar, PermissionWait::kMicrophone}) {
      if (waiting) waiting->waiting_for(what);
      hold(what);
    }
    return PermissionStatus{"granted", "granted", "granted", true, false};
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

// One start's permission steps with their own clock, service and pool; at
// its end every request still held answers, so the pool can end.
struct Rig {
  explicit Rig(const fs::path& dir)
      : app(dir),
        blocking(2),
        services{.app = app,
                 .manager = manager,
                 .clock = clock,
                 .timers = app.async_queue(),
                 .blocking = blocking,
                 .permissions = permissions,
                 .permission_limit = kLimit} {}
  ~Rig() { permissions.answer_all(); }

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

  testing::FakeApp app;
  testing::FakeClock clock;
  LiveTranslationManager manager;
  HeldPermissionService permissions;
  testing::ThreadPoolTaskRunner blocking;
  LiveServices services;
};

// Each request answers a little before the limit, so the two status
// queries of a start together take almost six limits: the start goes on.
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
      {"busy machine", 6, ""},
      {"capture program silent", 0, audio_server},
      {"calendar silent", 1, permission_wait_message(PermissionWait::kCalendar, kLimit)},
      {"microphone check silent in the second status", 5, audio_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Rig rig(dir.path());
    std::future<Status> answer = rig.check();
    for (int i = 0; i < c.answered; ++i) {
      (void)rig.permissions.next_request();
      rig.clock.advance(milliseconds(9900));
      rig.permissions.answer();
    }
    if (c.refusal.empty()) {
      const Status status = answer.get();
      EXPECT_TRUE(status.ok()) << status.message();
      continue;
    }
    (void)rig.permissions.next_request();
    rig.clock.advance(kLimit);
    const Status status = answer.get();
    EXPECT_EQ(status.code(), StatusCode::kDeadlineExceeded);
    EXPECT_EQ(status.message(), c.refusal);
  }
}

}  // namespace
}  // namespace kavro::live
