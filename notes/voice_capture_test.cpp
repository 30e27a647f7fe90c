// notes/voice_capture_test.cpp
// Voice clips with the fake capture program (the misbehaviours the real one
// never shows) on fake time for the stop's waits: one child per clip, levels
// of exact frames, the socket's privacy and its refused stranger, bad frames,
// error lines, an early exit and what a stop or cancel makes of it, the
// header a stop makes whole, a child that ignores SIGTERM, and the refusals
// before any child starts.
#include "notes/voice_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio/wav_test_bytes.h"
#include "live/permissions_fake.h"
#include "notes/note_record.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_task_runner.h"
#include "testing/temp_dir.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::FakeClock;
using kavro::testing::FakeTaskRunner;
using kavro::testing::TempDir;

// Runs each task on a thread of its own (the permission query's pool).
class ThreadRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void post_after(std::chrono::milliseconds, std::function<void()> task) override {
    post(std::move(task));
  }
};

// The payloads sent to the page, in order; waits are bounded.
class Events {
 public:
  void add(const OrderedJson& payload) {
    std::lock_guard lock(mu_);
    all_.push_back(Json::parse(payload.dump()));
    cv_.notify_all();
  }
  std::vector<Json> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool wait_for(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const Json& e : all_) {
        if (want(e)) return true;
      }
      return false;
    });
  }
  bool wait_error(const std::string& message, std::chrono::milliseconds limit = 10s) {
    return wait_for([&](const Json& e) { return e["type"] == "error" && e["message"] == message; },
                    limit);
  }
  int count(const std::string& type) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Json& e : all_) n += e["type"] == type;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> all_;
};

live::PermissionStatus status(const std::string& mic, const std::string& system) {
  live::PermissionStatus s;
  s.microphone = mic;
  s.system_audio = system;
  s.calendar = "granted";
  return s;
}

using kavro::testing::eventually;

class VoiceCaptureTest : public ::testing::Test {
 protected:
  VoiceCaptureTest() {
    permissions_.set(status("granted", "granted"));
    ::unsetenv("FAKE_SONOTAP_MODE");
    ::unsetenv("FAKE_SONOTAP_SAMPLE");
    ::unsetenv("FAKE_SONOTAP_TRACK");
  }
  ~VoiceCaptureTest() override {
    // Leaves no child behind.
    bool done = false;
    voice_cancel(services_, slot_, [&] { done = true; });
    while (!done) {
      timers_.advance(50ms);
      std::this_thread::sleep_for(5ms);
    }
  }

  void mode(const char* m) { ::setenv("FAKE_SONOTAP_MODE", m, 1); }
  void sample(int v) { ::setenv("FAKE_SONOTAP_SAMPLE", std::to_string(v).c_str(), 1); }

  Json start() {
    Result<OrderedJson> started = voice_start(services_, slot_);
    EXPECT_TRUE(started.ok()) << started.error();
    return started.ok() ? Json::parse(started->dump()) : Json();
  }
  Json state() { return Json::parse(voice_state(slot_).dump()); }

  // Stops on fake time: the polls run as the clock moves in 50 ms steps.
  Result<OrderedJson> stop(std::chrono::milliseconds* took = nullptr) {
    std::optional<Result<OrderedJson>> answer;
    std::mutex mu;
    const auto began = clock_.steady_now();
    voice_stop(services_, slot_, [&](Result<OrderedJson> r) {
      std::lock_guard lock(mu);
      answer = std::move(r);
    });
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (answer) break;
      }
      std::this_thread::sleep_for(5ms);
      timers_.advance(50ms);
    }
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - began);
    std::lock_guard lock(mu);
    return answer ? *answer : Result<OrderedJson>(Error("stop never answered"));
  }
  bool cancel() {
    bool done = false;
    voice_cancel(services_, slot_, [&] { done = true; });
    for (int i = 0; i < 400 && !done; ++i) {
      std::this_thread::sleep_for(5ms);
      timers_.advance(50ms);
    }
    return done;
  }

  TempDir tmp_;
  AppPaths paths_{tmp_.path() / "data", fs::path(KAVRO_FAKE_SONOTAP_DIR), std::nullopt};
  FakeClock clock_;
  FakeTaskRunner timers_{clock_};
  ThreadRunner blocking_;
  live::FakePermissionService permissions_;
  std::vector<std::string> opened_;
  bool live_active_ = false;
  Events events_;
  VoiceServices services_{
      .paths = paths_,
      .clock = clock_,
      .timers = timers_,
      .blocking = blocking_,
      .permissions = permissions_,
      .permission_limit = 10s,
      .request_microphone_access = [] { return 2; },
      .open_settings =
          [this](std::string_view kind) {
            opened_.emplace_back(kind);
            return Unavailable("No sound settings program is installed");
          },
      .live_session_active = [this] { return live_active_; },
      .emit = [this](const OrderedJson& p) { events_.add(p); },
      .timings = {},
  };
  VoiceCaptureSlot slot_;
};

// A start's answer: "connecting", or "recording" where the child's "ready"
// was read before the answer was made.
bool just_started(const Json& snapshot) {
  return snapshot["state"] == "connecting" || snapshot["state"] == "recording";
}

TEST_F(VoiceCaptureTest, OneChildPerClipAndTheLevelOfEachFrame) {
  struct Case {
    int sample;
    double level;
  };
  for (const Case c : {Case{0, 0.0}, Case{-32768, 1.0}, Case{16384, 0.5}}) {
    SCOPED_TRACE(c.sample);
    sample(c.sample);
    const Json first = start();
    EXPECT_TRUE(just_started(first)) << first.dump();
    const std::string id = first["captureId"];
    EXPECT_EQ(id.rfind("capture-", 0), 0u);
    EXPECT_EQ(id.size(), 8u + 36u);
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "data" / "inspirations" / id));
    // A second start answers the running clip.
    EXPECT_EQ(start()["captureId"], id);

    // The child's "ready" line and its first frames come on two channels.
    ASSERT_TRUE(eventually([&] {
      const Json s = state();
      return s["state"] == "recording" && s["elapsedMs"] >= 20;
    })) << state().dump();
    Json now = state();
    EXPECT_EQ(now["state"], "recording");
    EXPECT_DOUBLE_EQ(now["level"].get<double>(), c.level);
    const OrderedJson ordered = voice_state(slot_);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>({"state", "captureId", "elapsedMs", "level"}));
    EXPECT_TRUE(events_.wait_for([](const Json& e) { return e == Json{{"type", "ready"}}; }, 5s));
    ASSERT_TRUE(cancel());
    EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "inspirations" / id));
    EXPECT_EQ(state(), Json::parse(R"({"state":"idle","captureId":null,"elapsedMs":0,"level":0})"));
  }
  // Levels follow the injected clock: none while it stands still.
  EXPECT_EQ(events_.count("levels"), 0);
}

TEST_F(VoiceCaptureTest, LevelsAreSentWhenEightyMillisecondsHavePassed) {
  sample(16384);
  start();
  ASSERT_TRUE(eventually([&] { return state()["elapsedMs"] >= 20; }));
  clock_.advance(79ms);
  const uint64_t seen = state()["elapsedMs"];
  ASSERT_TRUE(eventually([&] { return state()["elapsedMs"] > seen; }));
  EXPECT_EQ(events_.count("levels"), 0);
  clock_.advance(1ms);
  ASSERT_TRUE(events_.wait_for([](const Json& e) { return e["type"] == "levels"; }, 5s));
  const std::vector<Json> all = events_.all();
  for (const Json& e : all) {
    if (e["type"] != "levels") continue;
    EXPECT_DOUBLE_EQ(e["level"].get<double>(), 0.5);
    EXPECT_GE(e["elapsedMs"].get<uint64_t>(), 220u);
    EXPECT_EQ(e.size(), 3u);
  }
  EXPECT_EQ(events_.count("levels"), 1);
}

TEST_F(VoiceCaptureTest, TheSocketIsPrivateAndAStrangerIsTurnedAway) {
  mode("connect-late");
  sample(-32768);
  start();
  std::shared_ptr<VoiceCapture> capture = slot_.current();
  ASSERT_TRUE(capture);
  const fs::path socket = capture->socket->path();
  EXPECT_EQ(socket.filename().string().rfind("i-", 0), 0u);
  EXPECT_EQ(socket.filename().string().size(), 2u + 32u + 5u);
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(socket.c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_NE(socket.parent_path(), fs::temp_directory_path());

  // A stranger that connects first is closed; the child's frames still count.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return state()["elapsedMs"] >= 20; }));
  EXPECT_DOUBLE_EQ(state()["level"].get<double>(), 1.0);
  EXPECT_EQ(events_.count("error"), 0);
  ASSERT_TRUE(cancel());
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(VoiceCaptureTest, BadFramesAndErrorLinesAreReportedAndTheClipGoesOn) {
  struct Case {
    const char* mode;
    const char* message;
  };
  for (const Case c : {Case{"bad-header", "invalid audio source"},
                       Case{"bad-length", "invalid PCM frame length: 320"},
                       Case{"error-no-message", "audio capture failed"}}) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    start();
    std::shared_ptr<VoiceCapture> capture = slot_.current();
    ASSERT_TRUE(events_.wait_error(c.message));
    ASSERT_TRUE(eventually([&] { return state()["state"] == "recording"; }));
    EXPECT_EQ(::kill(capture->child_pid, 0), 0);  // the child is not stopped
    ASSERT_TRUE(cancel());
  }
}

TEST_F(VoiceCaptureTest, AnEarlyExitEndsTheClipWithoutLosingTheSlot) {
  mode("exit-at-once");
  const std::string id = start()["captureId"];
  ASSERT_TRUE(events_.wait_error(kUnexpectedEndMessage));
  EXPECT_TRUE(events_.wait_error("audio IPC connect failed: gone", 1s));
  EXPECT_EQ(state()["state"], "idle");
  EXPECT_EQ(start()["captureId"], id);  // still in the slot
  ASSERT_TRUE(cancel());
  ::unsetenv("FAKE_SONOTAP_MODE");
  const Json again = start();
  EXPECT_NE(again["captureId"], id);
  EXPECT_TRUE(just_started(again)) << again.dump();
}

// A capture program that ends on its own (before connecting, killed inside a
// frame, or asked to end from outside) leaves the clip "idle" in the slot
// with its files: a start answers the old clip, a stop answers whatever its
// microphone track holds and keeps the folder for the note save, a cancel
// deletes the folder, and a stop that finds no audio keeps the folder and
// what it holds. A note's media folder beside them is never touched.
TEST_F(VoiceCaptureTest, AClipWhoseProgramEndsOnItsOwnStaysForAStopOrCancel) {
  const fs::path content = *notes_content_dir(paths_);
  const fs::path note_media = content / "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  fs::create_directories(note_media);
  kavro::testing::write_file(note_media / "audio.wav", "RIFF");
  // value(), not operator[]: most events have no "message", and a const
  // JSON object's operator[] on a missing key reads past its map.
  auto ends_told = [&] {
    int n = 0;
    for (const Json& e : events_.all()) n += e.value("message", "") == kUnexpectedEndMessage;
    return n;
  };
  enum class Then { kStop, kCancel };
  struct Case {
    const char* mode;   // how the program ends; "" = SIGTERM from outside
    const char* track;  // the track it wrote
    Then then;
    const char* stop_error;  // "" = answers audio.wav
  };
  const Case cases[] = {
      {"exit-at-once", "mic.wav", Then::kStop, ""},
      {"killed-mid-frame", "mic.wav", Then::kStop, ""},
      {"", "mic.wav", Then::kStop, ""},
      {"killed-mid-frame", "master.wav", Then::kStop, kNotSavedMessage},
      {"killed-mid-frame", "mic.wav", Then::kCancel, ""},
      {"", "mic.wav", Then::kCancel, ""},
  };
  int clips = 0;
  std::vector<fs::path> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.track +
                 (c.then == Then::kStop ? " stop" : " cancel"));
    if (*c.mode) {
      mode(c.mode);
    } else {
      ::unsetenv("FAKE_SONOTAP_MODE");
      sample(16384);
    }
    ::setenv("FAKE_SONOTAP_TRACK", c.track, 1);
    const std::string id = start()["captureId"];
    const fs::path folder = content / id;
    std::shared_ptr<VoiceCapture> capture = slot_.current();
    ASSERT_TRUE(capture);
    if (!*c.mode) {
      ASSERT_TRUE(eventually([&] { return state()["elapsedMs"] >= 20; }));
      ASSERT_EQ(::kill(capture->child_pid, SIGTERM), 0);
    }
    ++clips;
    ASSERT_TRUE(eventually([&] { return ends_told() == clips; }));
    EXPECT_EQ(state()["state"], "idle");
    // The clip stays: a start answers its snapshot and starts no child.
    const Json again = start();
    EXPECT_EQ(again["captureId"], id);
    EXPECT_EQ(again["state"], "idle");
    EXPECT_TRUE(fs::exists(folder / c.track));
    if (c.then == Then::kCancel) {
      ASSERT_TRUE(cancel());
      EXPECT_FALSE(fs::exists(folder));
    } else if (*c.stop_error) {
      EXPECT_EQ(stop().error(), c.stop_error);
      EXPECT_TRUE(fs::exists(folder / c.track)) << "a failed stop leaves what the clip wrote";
      kept.push_back(folder);
    } else {
      Result<OrderedJson> stopped = stop();
      ASSERT_TRUE(stopped.ok()) << stopped.error();
      EXPECT_EQ((*stopped)["audioPath"], (folder / "audio.wav").string());
      EXPECT_EQ((*stopped)["durationMs"], capture->elapsed_ms());
      if (!*c.mode) {
        EXPECT_GE((*stopped)["durationMs"].get<uint64_t>(), 20u);
      }
      EXPECT_TRUE(fs::exists(folder / "audio.wav"));
      EXPECT_FALSE(fs::exists(folder / "mic.wav"));
      kept.push_back(folder);
    }
    EXPECT_EQ(state()["state"], "idle");
    EXPECT_EQ(state()["captureId"], nullptr);
    EXPECT_EQ(stop().error(), kNoCaptureMessage);
  }
  EXPECT_TRUE(fs::exists(note_media / "audio.wav"));
  kept.push_back(note_media);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(content)) left.push_back(e.path());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

// A stop that finds no audio says it was not saved and leaves the folder and
// whatever the clip wrote.
TEST_F(VoiceCaptureTest, AStopWithoutAudioKeepsWhatTheClipWrote) {
  ::setenv("FAKE_SONOTAP_TRACK", "master.wav", 1);
  const std::string id = start()["captureId"];
  ASSERT_TRUE(eventually([&] { return state()["state"] == "recording"; }));
  const fs::path folder = *notes_content_dir(paths_) / id;
  EXPECT_TRUE(fs::exists(folder / "master.wav"));
  EXPECT_EQ(stop().error(), kNotSavedMessage);
  EXPECT_TRUE(fs::exists(folder / "master.wav"));
  EXPECT_EQ(events_.count("error"), 0);
}

// What a stop answers is a file a player reads, whatever header the capture
// program left on the microphone track: one it never wrote (killed before
// its close, perhaps in the middle of a sample) or whose sizes went stale
// is made from the track's length, its samples untouched; one it closed
// whole is not written at all.
TEST_F(VoiceCaptureTest, AStopAnswersATrackWithItsHeaderMadeWhole) {
  namespace bytes = audio_contract::wav::test_bytes;
  const std::string samples = bytes::sample_bytes(3200);  // 100 ms at 16 kHz
  const std::string zeros(44, '\0');
  struct Case {
    const char* what;
    int ended_by;       // the signal that ended the program; 0: the stop ended it
    std::string track;  // mic.wav as the program left it
    std::string answered;
    bool written;
  };
  const Case cases[] = {
      {"killed before its close", SIGKILL, zeros + samples, bytes::pcm_file(1, 16000, samples),
       true},
      {"killed inside a sample", SIGKILL, zeros + samples + "\x07",
       bytes::pcm_file(1, 16000, samples + "\x07"), true},
      {"stale sizes", 0, bytes::pcm_file(1, 16000, samples, 6400),
       bytes::pcm_file(1, 16000, samples), true},
      {"closed whole", 0, bytes::pcm_file(1, 16000, samples), bytes::pcm_file(1, 16000, samples),
       false},
  };
  int ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sample(16384);
    const std::string id = start()["captureId"];
    std::shared_ptr<VoiceCapture> capture = slot_.current();
    ASSERT_TRUE(capture);
    ASSERT_TRUE(eventually([&] { return state()["state"] == "recording"; }));
    // The test plays the capture program's part in writing the track.
    const fs::path mic = capture->out_dir / "mic.wav";
    kavro::testing::write_file(mic, c.track);
    const auto long_ago = fs::last_write_time(mic) - 1h;
    fs::last_write_time(mic, long_ago);
    if (c.ended_by != 0) {
      ASSERT_EQ(::kill(capture->child_pid, c.ended_by), 0);
      ++ends;
      ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (const Json& e : events_.all()) n += e.value("message", "") == kUnexpectedEndMessage;
        return n == ends;
      }));
    }
    Result<OrderedJson> stopped = stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    const fs::path audio = (*stopped)["audioPath"].get<std::string>();
    EXPECT_EQ(audio, capture->out_dir / "audio.wav");
    EXPECT_EQ(kavro::testing::read_file(audio), c.answered);
    EXPECT_EQ(fs::last_write_time(audio) != long_ago, c.written);
    EXPECT_EQ((*stopped)["durationMs"], capture->elapsed_ms());
  }
}

TEST_F(VoiceCaptureTest, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  mode("invalid-utf8");
  start();
  // The line after the bad one is read; the bad one gives nothing.
  ASSERT_TRUE(events_.wait_error("after a bad line"));
  EXPECT_EQ(events_.count("error"), 1);
  EXPECT_EQ(state()["state"], "recording");
  ASSERT_TRUE(cancel());
}

TEST_F(VoiceCaptureTest, AChildIgnoringSigtermIsKilledAfterEightSeconds) {
  mode("ignore-term");
  start();
  std::shared_ptr<VoiceCapture> capture = slot_.current();
  ASSERT_TRUE(eventually([&] { return state()["state"] == "recording"; }));
  const pid_t child = capture->child_pid;
  std::chrono::milliseconds took{};
  Result<OrderedJson> stopped = stop(&took);
  EXPECT_EQ(stopped.error(), kNotSavedMessage);  // the fake writes no track
  EXPECT_GE(took, 8000ms);
  EXPECT_LE(took, 8100ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));  // killed and reaped
  EXPECT_EQ(events_.count("error"), 0);                        // a stop is no unexpected end
  EXPECT_EQ(stop().error(), kNoCaptureMessage);
}

TEST_F(VoiceCaptureTest, ALateResumedLineAfterStopIsNoNewStartAndNoFailure) {
  mode("resumed-after-term");
  start();
  ASSERT_TRUE(eventually([&] { return state()["state"] == "recording"; }));
  EXPECT_EQ(stop().error(), kNotSavedMessage);
  std::this_thread::sleep_for(300ms);  // the child's last lines are read
  EXPECT_EQ(events_.count("ready"), 1);
  EXPECT_EQ(events_.count("error"), 0);
}

TEST_F(VoiceCaptureTest, RefusalsComeBeforeAnyChild) {
  live_active_ = true;
  EXPECT_EQ(voice_start(services_, slot_).error(), kLiveSessionBusyMessage);
  live_active_ = false;

  permissions_.set(status("denied", "granted"));
  EXPECT_EQ(voice_start(services_, slot_).error(), kMicrophoneMessage);
  // The refusal is the answer, also when the settings could not open.
  EXPECT_EQ(opened_, std::vector<std::string>{"microphone"});

  permissions_.set(status("granted", "denied"));
  EXPECT_EQ(voice_start(services_, slot_).error(), kScreenMessage);
  EXPECT_EQ(permissions_.request_calls(), 1);
  EXPECT_EQ(opened_.back(), "screen");

  permissions_.set(status("Granted", "granted"));  // only the exact text counts
  EXPECT_EQ(voice_start(services_, slot_).error(), kMicrophoneMessage);

  permissions_.set(status("denied", "denied"));
  permissions_.set_after_request(status("granted", "granted"));
  EXPECT_TRUE(voice_start(services_, slot_).ok());  // the request's answer replaces both
  ASSERT_TRUE(cancel());
  EXPECT_TRUE(cancel());  // an empty slot cancels at once
}

TEST(FrameLevel, Samples) {
  std::vector<uint8_t> pcm(640, 0);
  EXPECT_EQ(frame_level(pcm.data(), pcm.size()), 0.0f);
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = 0x80;  // -32768
  EXPECT_EQ(frame_level(pcm.data(), pcm.size()), 1.0f);
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = 0x40;  // 16384
  EXPECT_EQ(frame_level(pcm.data(), pcm.size()), 0.5f);
}

}  // namespace
}  // namespace kavro::notes
