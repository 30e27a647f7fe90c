// live/session_lifecycle_test.cpp
// The watchdogs, pause, resume, language change, stop and finalising of a
// session, and the program's close waiting for the saves under way, on fake
// time (no capture child: the session stands alone).
#include "live/session_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "live/capture_bridge.h"
#include "live/live_events.h"
#include "live/permissions_fake.h"
#include "testing/fake_app.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake app's timers as the code under test sees them, telling a test on
// another thread when a task was put off by a given delay.
class WatchedTimers final : public TaskRunner {
 public:
  explicit WatchedTimers(testing::FakeTaskRunner& queue) : queue_(queue) {}
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }
  void post_after(milliseconds delay, std::function<void()> task) override {
    queue_.post_after(delay, std::move(task));
    {
      std::lock_guard lock(mu_);
      delays_.push_back(delay);
    }
    posted_.notify_all();
  }
  // Waits until a task has been put off by `delay`, or until `ended` holds
  // (whoever makes it hold calls wake()).
  void wait_for_delay(milliseconds delay, const std::function<bool()>& ended) {
    std::unique_lock lock(mu_);
    posted_.wait(lock,
                 [&] { return std::ranges::find(delays_, delay) != delays_.end() || ended(); });
  }
  void wake() {
    std::lock_guard lock(mu_);
    posted_.notify_all();
  }

 private:
  testing::FakeTaskRunner& queue_;
  std::mutex mu_;  // guards delays_
  std::condition_variable posted_;
  std::vector<milliseconds> delays_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest()
      : app_(dir_.path()),
        blocking_(app_.async_queue().clock()),
        timers_(app_.async_queue()),
        services_{.app = app_,
                  .manager = manager_,
                  .clock = app_.async_queue().clock(),
                  .timers = timers_,
                  .blocking = blocking_,
                  .permissions = permissions_,
                  .request_microphone_access = {},
                  .open_settings = {},
                  .main_window_visible = {},
                  .set_recording_island_visible = [this](bool v) { island_.push_back(v); },
                  .persist_session = [this](const LiveSession& s) -> Result<OrderedJson> {
                    ++saves_;
                    if (during_save_) during_save_(s);
                    if (!save_ok_) return Error("disk full");
                    return OrderedJson{{"sessionId", s.session_id}, {"durationMs", 1}};
                  }} {}

  std::shared_ptr<LiveSession> start(const std::string& id, bool wants_mic = true) {
    SessionInit init;
    init.session_id = id;
    init.source_language = "en";
    init.target_language = "zh";
    init.wants_mic = wants_mic;
    init.started_steady = services_.clock.steady_now();
    auto session = std::make_shared<LiveSession>(std::move(init));
    EXPECT_EQ(manager_.claim_or_current(), nullptr);
    manager_.publish(session);
    spawn_silence_watchdog(services_, session);
    spawn_capture_start_watchdog(services_, session);
    manager_.set_card_feed_target(session);
    return session;
  }

  // Moves fake time, running due timers and whatever they put on the
  // blocking pool.
  void advance(milliseconds d) {
    for (milliseconds step{0}; step < d; step += milliseconds(100)) {
      app_.async_queue().advance(milliseconds(100));
      while (blocking_.run_all() + app_.async_queue().run_all() > 0) {
      }
    }
  }

  // The live events so far as (type, state or message).
  std::vector<std::string> news() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : app_.emitted()) {
      const std::string type = p.value("type", "");
      if (type == "state") {
        out.push_back("state " + p["snapshot"].value("state", "") + " " +
                      p["snapshot"]["sessionId"].dump());
      } else if (type == "error") {
        out.push_back("error " + p.value("message", ""));
      } else {
        out.push_back(type);
      }
    }
    return out;
  }

  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeTaskRunner blocking_;
  WatchedTimers timers_;
  LiveTranslationManager manager_;
  FakePermissionService permissions_;
  std::vector<bool> island_;
  int saves_ = 0;
  bool save_ok_ = false;
  std::function<void(const LiveSession&)> during_save_;
  LiveServices services_;
};

TEST_F(LifecycleTest, CaptureStartFailsAfterTwentySecondsWithoutReady) {
  auto session = start("s1");
  advance(milliseconds(19900));
  EXPECT_EQ(session->state(), kConnecting);
  EXPECT_TRUE(manager_.has_active_session());
  advance(milliseconds(600));
  EXPECT_EQ(session->state(), kFailed);
  EXPECT_FALSE(manager_.has_active_session());
  EXPECT_EQ(manager_.card_feed_target(), nullptr);
  EXPECT_EQ(news(),
            (std::vector<std::string>{"state failed \"s1\"",
                                      std::string("error ") + kCaptureStartTimeoutMessage}));
  EXPECT_EQ(island_, std::vector<bool>{false});
  // The silence watchdog of a failed session ends at its next tick.
  advance(seconds(120));
  EXPECT_EQ(saves_, 0);
}

TEST_F(LifecycleTest, ReadyInTimeOrAPauseKeepTheCaptureStartWatchdogQuiet) {
  auto ready = start("s1");
  advance(milliseconds(19900));
  ready->set_state(kRecording);
  advance(seconds(5));
  EXPECT_EQ(ready->state(), kRecording);
  EXPECT_TRUE(manager_.has_active_session());
}

// The capture program's "ready" before and after the watchdog gave up: the
// state, the page's news and the log tell the same story.
TEST_F(LifecycleTest, AReadyAfterTheCaptureStartTimeOutStartsNothing) {
  const std::string target = "[INFO][kavro_desk::live_translation] ";
  const std::string timed_out =
      "[ERROR][kavro_desk::live_translation] Live translation capture start timed out after 20s "
      "(session=late)";
  const std::string told =
      "[WARN][kavro_desk::live_translation] Live translation error source=None: " +
      std::string(kCaptureStartTimeoutMessage);
  struct Case {
    const char* id;
    milliseconds ready_after;
    const char* state;
    std::vector<std::string> news;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"early",
       milliseconds(19900),
       kRecording,
       {"state recording \"early\""},
       {target + "Live translation recording started (session=early)"}},
      // 3 to 8 s after the time-out, as a loaded machine's capture program has.
      {"late",
       milliseconds(25000),
       kFailed,
       {"state failed \"late\"", std::string("error ") + kCaptureStartTimeoutMessage},
       {timed_out, told,
        target + "Live translation capture reported \"ready\" while the session is failed; the "
                 "session stays failed (session=late)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const size_t seen = news().size();
    testing::LogCapture log;
    auto session = start(c.id, /*wants_mic=*/false);
    ControlLineHandler control(app_, services_.clock, session);
    advance(c.ready_after);
    control.handle(R"({"event":"ready"})");
    advance(seconds(30));
    EXPECT_EQ(session->state(), c.state);
    EXPECT_EQ(manager_.current() == session, c.state == std::string(kRecording));
    const std::vector<std::string> all = news();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
              c.news);
    EXPECT_EQ(log.lines(), c.log);
    manager_.take();
  }
}

TEST_F(LifecycleTest, SilenceStopsARecordingSessionAfterSixtySecondsWithoutVoice) {
  auto session = start("s1");
  session->set_state(kRecording);
  advance(milliseconds(55100));
  session->mark_voice_activity(services_.clock.steady_now());
  // Last voice 59.9 s ago at the tick of 115 s: not yet; at 120 s it stops.
  advance(milliseconds(59900));
  EXPECT_EQ(session->state(), kRecording);
  advance(seconds(5));
  EXPECT_EQ(session->state(), kStopping);
  EXPECT_TRUE(session->auto_stopped_silence.load());
  EXPECT_FALSE(manager_.has_active_session());
  advance(milliseconds(1500));
  EXPECT_EQ(session->state(), kIdle);
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(news(), (std::vector<std::string>{"state stopping \"s1\"", "state idle \"s1\"",
                                              "error 保存录音失败：disk full"}));
}

TEST_F(LifecycleTest, NoSilenceStopWithoutMicrophoneOrWhilePaused) {
  auto system_only = start("sys", /*wants_mic=*/false);
  system_only->set_state(kRecording);
  advance(seconds(75));
  EXPECT_EQ(system_only->state(), kRecording);
  manager_.take();

  auto paused = start("p");
  paused->set_state(kPaused);
  advance(seconds(90));
  EXPECT_EQ(paused->state(), kPaused);
  // The resumed line renews the voice clock; the time paused counts before.
  paused->set_state(kRecording);
  paused->mark_voice_activity(services_.clock.steady_now());
  advance(seconds(30));
  EXPECT_EQ(paused->state(), kRecording);
}

TEST_F(LifecycleTest, StopAnswersAtOnceAndFinalisesOnce) {
  auto session = start("s1");
  session->set_state(kRecording);
  save_ok_ = true;
  EXPECT_EQ(live_translation_stop(services_).value(), OrderedJson());
  EXPECT_EQ(live_translation_state(manager_), LiveSnapshot{}.to_json());
  EXPECT_EQ(live_translation_stop(services_).error(), "no live translation session");
  EXPECT_EQ(island_, std::vector<bool>{false});
  // A new session may start while the first one finalises.
  auto next = start("s2");
  advance(milliseconds(1400));
  EXPECT_EQ(session->state(), kStopping);
  advance(milliseconds(100));
  EXPECT_EQ(session->state(), kIdle);
  EXPECT_EQ(saves_, 1);
  // The finished session's idle event names it, not the running one.
  EXPECT_EQ(news(),
            (std::vector<std::string>{"state stopping \"s1\"", "state idle \"s1\"", "completed"}));
  EXPECT_EQ(app_.emitted().back().second,
            (Json{{"type", "completed"}, {"session", {{"sessionId", "s1"}, {"durationMs", 1}}}}));
  EXPECT_EQ(manager_.current(), next);
}

TEST_F(LifecycleTest, PauseResumeAndSetModeRefusals) {
  EXPECT_EQ(live_translation_resume(services_, {"x", 1, {}}).error(),
            "no live translation session");
  std::optional<Result<OrderedJson>> paused;
  live_translation_pause(services_, [&](Result<OrderedJson> r) { paused = std::move(r); });
  EXPECT_EQ(paused->error(), "no live translation session");

  auto session = start("s1");
  paused.reset();
  live_translation_pause(services_, [&](Result<OrderedJson> r) { paused = std::move(r); });
  EXPECT_EQ(paused->error(), "session is not recording");
  session->set_state(kRecording);
  paused.reset();
  live_translation_pause(services_, [&](Result<OrderedJson> r) { paused = std::move(r); });
  EXPECT_EQ(paused->error(), "sonotap is not running");  // no child in this test
  EXPECT_EQ(live_translation_resume(services_, {"other", 1, {}}).error(),
            "resume session id does not match");
  EXPECT_EQ(live_translation_resume(services_, {"s1", 1, {}}).error(), "session is not paused");
  EXPECT_EQ(live_translation_set_mode(services_, {"other", "en", "zh", 2, {}}).error(),
            "set_mode session id does not match");
  EXPECT_EQ(live_translation_set_mode(services_, {"s1", "  ", "zh", 2, {}}).error(),
            "language pair is required");
  std::vector<ConnectionDescriptor> bad{{AudioSource::kMic, "http://x", {}, {}, {}}};
  EXPECT_EQ(live_translation_set_mode(services_, {"s1", "fr", "de", 2, bad}).error(),
            "translation connection must use wss://");

  session->set_state(kPaused);
  // A resume whose signal cannot be sent leaves the session paused.
  EXPECT_EQ(live_translation_resume(services_, {"s1", 3, {}}).error(), "sonotap is not running");
  EXPECT_EQ(session->state(), kPaused);
  Result<OrderedJson> mode = live_translation_set_mode(services_, {"s1", "fr", "de", 9, {}});
  ASSERT_TRUE(mode.ok()) << mode.error();
  EXPECT_EQ((*mode)["state"], "paused");
  EXPECT_EQ((*mode)["sourceLanguage"], "fr");
  EXPECT_EQ((*mode)["targetLanguage"], "de");
  EXPECT_EQ((*mode)["epoch"], 9);
  session->set_state(kStopping);
  EXPECT_EQ(live_translation_set_mode(services_, {"s1", "fr", "de", 2, {}}).error(),
            "session is stopping");
}

TEST_F(LifecycleTest, TwoStartsNeverBothClaimTheSlot) {
  EXPECT_EQ(manager_.claim_or_current(), nullptr);
  std::shared_ptr<LiveSession> seen_by_second;
  std::thread second([&] { seen_by_second = manager_.claim_or_current(); });
  std::this_thread::sleep_for(milliseconds(50));
  SessionInit init;
  init.session_id = "first";
  auto first = std::make_shared<LiveSession>(std::move(init));
  manager_.publish(first);
  second.join();
  EXPECT_EQ(seen_by_second, first);
}

// The program's close on its own thread, as the main thread runs it, with its
// limit of 19 s (a delay nothing else here uses, so its timer is told apart).
class ClosingTest : public LifecycleTest {
 protected:
  static constexpr milliseconds kLimit{19000};

  // Starts the close and waits until it waits, its limit counted from now
  // (or until it has returned without waiting).
  void begin_close() {
    closing_ = std::async(std::launch::async, [this] {
      const bool stopped = close_live_session(services_, kLimit);
      closed_.store(true);
      timers_.wake();
      return stopped;
    });
    timers_.wait_for_delay(kLimit, [this] { return closed_.load(); });
  }
  // Moves fake time on until the close has returned; what it answered.
  bool finish_close() {
    while (closing_.wait_for(seconds(0)) != std::future_status::ready) advance(milliseconds(100));
    return closing_.get();
  }
  // Every line of the log since the test began.
  std::string log_text() const {
    std::string text;
    for (const std::string& line : log_.lines()) text += line + "\n";
    return text;
  }
  std::vector<std::string> completed_ids() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : app_.emitted()) {
      if (p.value("type", "") == "completed") out.push_back(p["session"].value("sessionId", ""));
    }
    return out;
  }

  testing::LogCapture log_;
  std::future<bool> closing_;
  std::atomic<bool> closed_{false};
};

// How the recordings stand when the program is asked to end.
struct CloseCase {
  const char* name;
  // Stopped recordings, each stopped 0.7 s after the one before.
  std::vector<std::string> stopped;
  // A recording still running, which the close stops itself.
  const char* running = nullptr;
  bool save_ok = true;
  // Fake time that each save takes.
  milliseconds save_time{0};
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseWaitTest : public ClosingTest, public ::testing::WithParamInterface<CloseCase> {};

// A quit right after a Stop, while the recording is being saved, waits for
// that save (and every other one under way) before it lets the program end,
// whether the save succeeds, fails or takes its time.
TEST_P(CloseWaitTest, ACloseEndsOnlyOnceEverySaveUnderWayHasEnded) {
  const CloseCase& c = GetParam();
  save_ok_ = c.save_ok;
  std::vector<std::string> closed_during_save;
  during_save_ = [&](const LiveSession& s) {
    if (closed_.load()) closed_during_save.push_back(s.session_id);
    app_.async_queue().clock().advance(c.save_time);
  };
  for (size_t i = 0; i < c.stopped.size(); ++i) {
    if (i > 0) advance(milliseconds(700));
    start(c.stopped[i])->set_state(kRecording);
    ASSERT_TRUE(live_translation_stop(services_).ok());
  }
  std::vector<std::string> all = c.stopped;
  if (c.running != nullptr) {
    start(c.running)->set_state(kRecording);
    all.push_back(c.running);
  }
  EXPECT_EQ(manager_.finalising(), c.stopped);

  begin_close();
  EXPECT_EQ(finish_close(), c.running != nullptr);

  EXPECT_EQ(closed_during_save, std::vector<std::string>{});
  EXPECT_EQ(saves_, static_cast<int>(all.size()));
  EXPECT_EQ(completed_ids(), c.save_ok ? all : std::vector<std::string>{});
  EXPECT_EQ(manager_.finalising(), std::vector<std::string>{});
  for (const std::string& id : all) {
    EXPECT_EQ(manager_.folder_use(id), LiveTranslationManager::FolderUse::kFree) << id;
  }
  const std::string log = log_text();
  EXPECT_EQ(log.find("was not saved before exit"), std::string::npos) << log;
  for (const std::string& id : c.stopped) {
    EXPECT_NE(log.find("Waiting for the recording being saved before exit: session=" + id),
              std::string::npos)
        << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Closes, CloseWaitTest,
    ::testing::Values(CloseCase{"OneStopped", {"s1"}},
                      CloseCase{"TwoStoppedOneAfterTheOther", {"s1", "s2"}},
                      CloseCase{"StoppedAndAnotherRunning", {"s1"}, "s2"},
                      CloseCase{"NoneStoppedOneRunning", {}, "s1"},
                      CloseCase{"AFailingSave", {"s1", "s2"}, nullptr, false},
                      CloseCase{"ASlowSave", {"s1"}, nullptr, true, seconds(15)}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// A close with nothing stopped or running answers at once.
TEST_F(ClosingTest, ACloseWithNoRecordingDoesNotWait) {
  EXPECT_FALSE(close_live_session(services_, kLimit));
  EXPECT_EQ(app_.emitted().size(), 0u);
}

// A save that outlasts the close's limit ends the wait (the log names the
// recording), not the save, which still ends as it would have.
TEST_F(ClosingTest, ASaveOutlastingTheLimitEndsTheWaitAndTheLogSaysSo) {
  save_ok_ = true;
  start("s1")->set_state(kRecording);
  ASSERT_TRUE(live_translation_stop(services_).ok());
  during_save_ = [&](const LiveSession&) {
    app_.async_queue().advance(kLimit);  // the limit's timer runs here
    closing_.wait();
  };
  begin_close();
  EXPECT_FALSE(finish_close());
  EXPECT_NE(log_text().find("The recording was not saved before exit: session=s1"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(completed_ids(), std::vector<std::string>{"s1"});
  EXPECT_EQ(manager_.finalising(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro::live
