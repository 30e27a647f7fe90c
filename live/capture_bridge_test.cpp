// live/capture_bridge_test.cpp
// The event lines of the capture program as the session and the page see
// them, the audio path, and the recording card's feed.
#include "live/capture_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "live/live_events.h"
#include "live/live_manager.h"
#include "live/session_lifecycle.h"
#include "testing/fake_app.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

// Each test gets a fresh session "s1" (en to zh) on a fake clock and a fake app whose emitted
// events are recorded, so a test reads exactly what the page would have received.
class ControlLinesTest : public ::testing::Test {
 protected:
  ControlLinesTest() : app_(dir_.path()) {
    SessionInit init;
    init.session_id = "s1";
    init.source_language = "en";
    init.target_language = "zh";
    // The session's start comes from the same fake clock the handler is given, so advancing it
    // moves the time the handler reads against that start.
    init.started_steady = clock_.steady_now();
    session_ = std::make_shared<LiveSession>(std::move(init));
  }

  // Returns every event emitted so far, not just new ones, so callers compare its size with a
  // count taken earlier; any event not sent under kLiveEvent fails the test.
  std::vector<Json> payloads() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app_.emitted()) {
      EXPECT_EQ(name, kLiveEvent);
      out.push_back(payload);
    }
    return out;
  }

  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  std::shared_ptr<LiveSession> session_;
};

// Worked cases: 0.02 equals kVoiceThreshold and counts as voice, so the threshold is inclusive; at
// 0.019 the system level of 0.5 carries the voice; a text mic reads as 0.0; -5 and 12.5 ms are
// sent as 0; 1e39 overflows a float and goes out as null.
TEST_F(ControlLinesTest, LevelsLinesSetLevelsClockVoiceAndThePayload) {
  struct Case {
    const char* line;
    const char* payload;  // the levels event, keys in order
    uint64_t elapsed_after;
    bool voice;
  } cases[] = {
      {R"({"event":"levels","mic":0.02,"system":0,"elapsedMs":400})",
       R"({"elapsedMs":400,"mic":0.02,"micSuppressed":false,"system":0.0,"type":"levels"})", 400,
       true},
      {R"({"event":"levels","mic":0.019,"system":0.5,"elapsedMs":600})",
       R"({"elapsedMs":600,"mic":0.019,"micSuppressed":false,"system":0.5,"type":"levels"})", 600,
       true},
      {R"({"event":"levels","mic":"0.5","elapsedMs":200})",
       R"({"elapsedMs":200,"mic":0.0,"micSuppressed":false,"system":0.0,"type":"levels"})", 600,
       false},
      {R"({"event":"levels","mic":0.01,"system":0.01,"elapsedMs":-5,"micSuppressed":true})",
       R"({"elapsedMs":0,"mic":0.01,"micSuppressed":true,"system":0.01,"type":"levels"})", 600,
       false},
      {R"({"event":"levels","mic":1e39,"system":1,"elapsedMs":12.5})",
       R"({"elapsedMs":0,"mic":null,"micSuppressed":false,"system":1.0,"type":"levels"})", 600,
       true},
  };
  ControlLineHandler handler(app_, clock_, session_);
  size_t seen = 0;
  for (const Case& c : cases) {
    // Without a tick between lines a new voice time could equal the old one, and the voice check
    // would miss it.
    clock_.advance(std::chrono::seconds(1));
    const auto before = session_->last_voice();
    handler.handle(c.line);
    const std::vector<Json> events = payloads();
    ASSERT_EQ(events.size(), seen + 1) << c.line;
    // The page receives the keys in this order.
    EXPECT_EQ(OrderedJson(events.back()).dump(), c.payload) << c.line;
    // The session's elapsed time never goes back: 200 after 600 leaves it at 600, and an elapsedMs
    // of 0 does not lower it either.
    EXPECT_EQ(session_->elapsed_ms(), c.elapsed_after) << c.line;
    EXPECT_EQ(session_->last_voice() != before, c.voice) << c.line;
    ++seen;
  }
  // The overflowed mic value is kept as infinity in the session even though the page got null.
  EXPECT_TRUE(std::isinf(session_->mic_level.load()));
}

TEST_F(ControlLinesTest, StateLinesAndLateLinesOfAnEndingSession) {
  ControlLineHandler handler(app_, clock_, session_);
  handler.handle(R"({"event":"ready","microphone":true})");
  EXPECT_EQ(session_->state(), kRecording);
  handler.handle(R"({"event":"paused","elapsedMs":5})");
  EXPECT_EQ(session_->state(), kPaused);
  handler.handle(R"({"event":"ready"})");  // a ready while paused records again
  EXPECT_EQ(session_->state(), kRecording);
  // Stopping, failed and idle are endings: a late ready, resumed or paused line must not pull the
  // session back to recording or paused.
  for (const char* ending : {kStopping, kFailed, kIdle}) {
    session_->set_state(ending);
    for (const char* late :
         {R"({"event":"ready"})", R"({"event":"resumed"})", R"({"event":"paused"})"}) {
      handler.handle(late);
      EXPECT_EQ(session_->state(), ending) << late;
    }
  }
  // Skipped: not JSON, no text event, other events.
  session_->set_state(kRecording);
  const size_t before = app_.emitted().size();
  for (const char* skipped : {"ready", R"({"event":1})", R"([1])", R"({"event":"stopped"})",
                              R"({"event":"diagnostic","message":"x"})"}) {
    handler.handle(skipped);
  }
  EXPECT_EQ(app_.emitted().size(), before);
}

// A resume reads its "connecting" snapshot on its own thread while the
// capture program's "resumed" line comes in on another. However the two
// interleave, the last state event the page gets is "recording".
TEST_F(ControlLinesTest, AResumeRacingTheResumedLineLeavesThePageRecording) {
  session_->set_state(kConnecting);
  std::promise<void> resumed_line_due;
  std::shared_future<void> due = resumed_line_due.get_future().share();
  std::atomic<bool> first{true};
  // Only the first emit, the resume's snapshot, is held; the handler's own emit passes the hook at
  // once.
  app_.before_emit([&] {
    // Hold the resume between reading its snapshot and handing it on until
    // the line is being handled, and give the line every chance to overtake.
    if (!first.exchange(false)) return;
    due.wait();
    // The 50 ms gives the "resumed" line time to emit first; the assertions still require the
    // resume's "connecting" to arrive before "recording".
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  std::thread resume([&] { emit_snapshot(app_, *session_); });
  while (first.load()) std::this_thread::yield();  // the resume has read its snapshot
  ControlLineHandler handler(app_, clock_, session_);
  std::thread line([&] {
    resumed_line_due.set_value();
    handler.handle(R"({"event":"resumed"})");
  });
  resume.join();
  line.join();
  const std::vector<Json> events = payloads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["snapshot"]["state"], "connecting");
  EXPECT_EQ(events[1]["snapshot"]["state"], "recording");
}

TEST_F(ControlLinesTest, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  ControlLineHandler handler(app_, clock_, session_);
  // The splitter cuts at the line feeds; the first line holds the byte 0xff, so it is skipped and
  // never reaches the handler, while the next line is still delivered.
  CaptureLineSplitter lines{kLogTarget, {}};
  lines.feed("{\"event\":\"error\",\"message\":\"bad \xff byte\"}\n{\"event\":\"ready\"}\n",
             [&](std::string_view line) { handler.handle(line); });
  EXPECT_EQ(session_->state(), kRecording);
  const std::vector<Json> events = payloads();
  ASSERT_EQ(events.size(), 1u);  // the snapshot of "recording", no error
  EXPECT_EQ(events[0]["type"], "state");
}

// Lines come every 19 ms: the first goes out at 0 ms, the next at 53 × 19 = 1007 ms, the first
// time a full second has passed; by the end of the loop the clock is at 1140 ms, short of the 2007
// ms a third would need.
TEST_F(ControlLinesTest, RepeatedErrorsReachThePageAtMostOnceASecond) {
  ControlLineHandler handler(app_, clock_, session_);
  const char* write_failed = R"({"event":"error","message":"audio IPC write failed: Broken pipe"})";
  for (int i = 0; i < 60; ++i) {  // over a second of failed frames
    handler.handle(write_failed);
    clock_.advance(std::chrono::milliseconds(19));
  }
  // An error without a message is sent as "audio capture failed", and since its text differs from
  // the last one, it is not held back.
  handler.handle(R"({"event":"error"})");  // another text goes out at once
  clock_.advance(std::chrono::milliseconds(100));
  // Only 100 ms later, but the last text was different, so the pipe error goes out again.
  handler.handle(write_failed);
  const std::vector<Json> events = payloads();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Json{{"type", "error"},
                             {"source", nullptr},
                             {"message", "audio IPC write failed: Broken pipe"}}));
  EXPECT_EQ(events[1]["message"], "audio IPC write failed: Broken pipe");  // after 1 s
  EXPECT_EQ(events[2]["message"], "audio capture failed");
  EXPECT_EQ(events[3]["message"], "audio IPC write failed: Broken pipe");
}

TEST_F(ControlLinesTest, TheEndOfOutputFailsOnlyARunningSession) {
  struct Case {
    const char* state;
    const char* after;
    bool error;
  } cases[] = {
      {kConnecting, kFailed, true},
      {kRecording, kFailed, true},
      {kPaused, kFailed, true},
      {kStopping, kStopping, false},
      {kIdle, kIdle, false},
      {kFailed, kFailed, false},  // the capture-start failure told the page already
  };
  for (const Case& c : cases) {
    const size_t before = app_.emitted().size();
    session_->set_state(c.state);
    // A fresh handler for each case, so the result depends only on the state the session is in
    // when output ends.
    ControlLineHandler(app_, clock_, session_).finish();
    EXPECT_EQ(session_->state(), c.after);
    const std::vector<Json> events = payloads();
    ASSERT_EQ(events.size(), before + (c.error ? 1 : 0)) << c.state;
    if (c.error) {
      EXPECT_EQ(events.back()["message"], kCaptureExitedMessage);
    }
  }
}

// Frames start at a millisecond count; the clock is raised to its end, 1000 + 20 = 1020, and a
// later frame with an earlier start cannot lower it.
TEST(AudioPath, RaisesTheClockAndRoutesBySource) {
  SessionInit init;
  init.session_id = "s";
  LiveSession session(std::move(init));
  enqueue_audio(session, AudioSource::kMic, 1000, std::vector<uint8_t>(640));
  EXPECT_EQ(session.elapsed_ms(), 1020u);
  enqueue_audio(session, AudioSource::kMic, 500, std::vector<uint8_t>(640));
  EXPECT_EQ(session.elapsed_ms(), 1020u);  // never goes back
  auto system = std::make_shared<CommandChannel>();
  session.set_route(AudioSource::kSystem, system);
  enqueue_audio(session, AudioSource::kSystem, 2000, std::vector<uint8_t>(640, 7));
  // No mic route is set, so this frame is dropped and does not reach the system channel.
  enqueue_audio(session, AudioSource::kMic, 2000, std::vector<uint8_t>(640));
  ASSERT_EQ(system->size(), 1u);
  EXPECT_EQ(system->try_receive()->pcm, std::vector<uint8_t>(640, 7));
  // The end of a frame near the top of the range stays at UINT64_MAX rather than wrapping round to
  // a small number.
  enqueue_audio(session, AudioSource::kMic, UINT64_MAX - 5, {});
  EXPECT_EQ(session.elapsed_ms(), UINT64_MAX);
}

// Audio up to and including the first voice end is dropped, and true says one was found; without
// one, every frame queued is dropped and the answer is false.
TEST(DrainStaleAudio, StopsAtTheFirstVoiceEnd) {
  CommandChannel channel;
  channel.send({WsCommand::Kind::kAudio, {1}});
  channel.send({WsCommand::Kind::kAudio, {2}});
  channel.send({WsCommand::Kind::kVoiceEnd, {}});
  channel.send({WsCommand::Kind::kAudio, {3}});
  EXPECT_TRUE(drain_stale_audio(channel));
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel.try_receive()->pcm, std::vector<uint8_t>{3});
  channel.send({WsCommand::Kind::kAudio, {4}});
  EXPECT_FALSE(drain_stale_audio(channel));
  EXPECT_EQ(channel.size(), 0u);
}

TEST(CardFeed, CutsFramesAndSetsTheMicrophoneLevel) {
  LiveTranslationManager manager;
  // With no target set, the feed is refused before any samples are looked at.
  EXPECT_FALSE(feed_recording_card_pcm(manager, std::vector<int16_t>(640, 100), 10));
  SessionInit init;
  init.session_id = "s";
  auto session = std::make_shared<LiveSession>(std::move(init));
  auto mic = std::make_shared<CommandChannel>();
  session->set_route(AudioSource::kMic, mic);
  manager.set_card_feed_target(session);
  struct Case {
    std::vector<int16_t> samples;
    size_t frames;
    float level;
  } cases[] = {
      {std::vector<int16_t>(640, -32768), 2, 1.0f},
      {std::vector<int16_t>(639, 0), 1, 0.0f},
      {std::vector<int16_t>(319, -32768), 0, 1.0f},
  };
  for (const Case& c : cases) {
    // Reset before each feed so the assertion sees the level this feed set.
    session->mic_level = 0.5f;
    EXPECT_TRUE(feed_recording_card_pcm(manager, c.samples, 5000));
    EXPECT_EQ(mic->size(), c.frames);
    EXPECT_FLOAT_EQ(session->mic_level.load(), c.level);
    while (std::optional<WsCommand> frame = mic->try_receive()) {
      EXPECT_EQ(frame->pcm.size(), 640u);
      if (c.level == 1.0f) {
        // -32768 is 0x8000, sent little-endian as 0x00 then 0x80.
        EXPECT_EQ(frame->pcm[0], 0x00);
        EXPECT_EQ(frame->pcm[1], 0x80);
      }
    }
  }
  EXPECT_EQ(session->elapsed_ms(), 5020u);
  session->mic_level = 0.5f;
  // An empty feed is accepted but leaves both the level and the clock as they were.
  EXPECT_TRUE(feed_recording_card_pcm(manager, {}, 9000));  // nothing changes
  EXPECT_FLOAT_EQ(session->mic_level.load(), 0.5f);
  EXPECT_EQ(session->elapsed_ms(), 5020u);
  manager.clear_card_feed_target();
  EXPECT_FALSE(feed_recording_card_pcm(manager, std::vector<int16_t>(320), 9000));
}

}  // namespace
}  // namespace kavro::live
