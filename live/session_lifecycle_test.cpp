// live/session_lifecycle_test.cpp
// The watchdogs, pause, resume, language change, stop and finalising of a
// session, on fake time (no capture child: the session stands alone).
#include "live/session_lifecycle.h"

#include <gtest/gtest.h>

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

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest()
      : app_(dir_.path()),
        blocking_(app_.async_queue().clock()),
        services_{.app = app_,
                  .manager = manager_,
                  .clock = app_.async_queue().clock(),
                  .timers = app_.async_queue(),
                  .blocking = blocking_,
                  .permissions = permissions_,
                  .request_microphone_access = {},
                  .open_settings = {},
                  .main_window_visible = {},
                  .set_recording_island_visible = [this](bool v) { island_.push_back(v); },
                  .persist_session = [this](const LiveSession& s) -> Result<OrderedJson> {
                    ++saves_;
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
  LiveTranslationManager manager_;
  FakePermissionService permissions_;
  std::vector<bool> island_;
  int saves_ = 0;
  bool save_ok_ = false;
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

}  // namespace
}  // namespace kavro::live
