// live/meeting_detector_test.cpp
// The meeting detector on fake time with the scripted sampler: the phase
// machine (debounce, gaps, grace, two applications, disabling, failed
// samples), matching, the time stamps, the config summary and decoding.
#include "live/meeting_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/audio_process_sampler_fake.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace kavro::live {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Arguments come as pid, bundle, name, while the aggregate is filled as bundle, name, pid.
ActiveProcess proc(uint32_t pid, std::optional<std::string> bundle,
                   std::optional<std::string> name = std::nullopt) {
  return ActiveProcess{std::move(bundle), std::move(name), pid};
}

MeetingApp app(std::string id, std::string name, std::vector<std::string> bundles,
               std::vector<std::string> names = {}) {
  return MeetingApp{std::move(id), std::move(name), std::move(bundles), std::move(names)};
}

// One sample of a script: how long after the previous one, what the sampler
// answers (nothing: a failure), whether a live session runs, and what is
// expected afterwards.
struct Sample {
  // How far the fake clock advances before this sample's poll.
  std::chrono::milliseconds after;
  // Empty makes the sampler fail with an error; an engaged empty vector is a successful sample
  // with no processes.
  std::optional<std::vector<ActiveProcess>> processes;
  const char* phase;
  const char* event = nullptr;  // type of the event sent by this sample
  // Expected durationSecs; when empty, the event must carry null.
  std::optional<uint64_t> duration = std::nullopt;
  const char* app_id = nullptr;
  bool recording = false;
};

struct Script {
  const char* name;
  DetectorConfig config;
  std::vector<Sample> samples;
};

class DetectorTest : public ::testing::Test {
 protected:
  // own_pid 4242 is the pid that the self-exclusion test expects to be filtered out.
  DetectorTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))),
        detector_(MeetingDetectorServices{
            .handle = handle_,
            .sampler = sampler_,
            .clock = clock_,
            .has_active_session = [this] { return recording_; },
            .emit = [this](const OrderedJson& e) { events_.push_back(e); },
            .own_pid = 4242,
        }) {}

  // For each sample it advances time, sets the recording flag and the sampler's answer, and polls
  // once. It then checks the phase, and either that no event was sent or that exactly one was sent
  // with the expected type, appId and durationSecs.
  void run(const Script& script) {
    SCOPED_TRACE(script.name);
    handle_.set_config(script.config);
    for (size_t i = 0; i < script.samples.size(); ++i) {
      const Sample& s = script.samples[i];
      SCOPED_TRACE("sample " + std::to_string(i));
      clock_.advance(s.after);
      recording_ = s.recording;
      if (s.processes) {
        sampler_.set(*s.processes);
      } else {
        sampler_.set(Error("connection refused"));
      }
      const size_t before = events_.size();
      ASSERT_TRUE(detector_.poll_once().ok());
      const OrderedJson state = meeting_detector_get_state(handle_);
      EXPECT_EQ(state["phase"], s.phase);
      if (s.event == nullptr) {
        EXPECT_EQ(events_.size(), before) << events_.back().dump();
        continue;
      }
      ASSERT_EQ(events_.size(), before + 1);
      const OrderedJson& e = events_.back();
      EXPECT_EQ(e["type"], s.event);
      EXPECT_EQ(e["appId"], s.app_id ? OrderedJson(s.app_id) : OrderedJson(nullptr));
      EXPECT_EQ(e["durationSecs"], s.duration ? OrderedJson(*s.duration) : OrderedJson(nullptr));
      if (std::string(s.event) == "meeting_started") {
        // A start event's detectedAt must equal the meetingStartedAt that the state reports.
        EXPECT_EQ(e["detectedAt"], state["meetingStartedAt"]);
      }
    }
  }

  testing::FakeClock clock_;
  MeetingDetectorHandle handle_;
  FakeAudioProcessSampler sampler_;
  bool recording_ = false;
  std::vector<OrderedJson> events_;
  // Declared last, so the clock, handle and sampler it refers to are built before it and outlive
  // it.
  MeetingDetector detector_;
};

DetectorConfig config(uint64_t debounce, uint64_t grace, std::vector<MeetingApp> apps) {
  // Every script config is enabled; the positional order is enabled, apps, debounce, grace.
  return DetectorConfig{true, std::move(apps), debounce, grace};
}

// This bundle extends "org.example.meet" at a dot, so it matches through the prefix rule.
const std::vector<ActiveProcess> kMeet{proc(100, "org.example.meet.client")};
const std::vector<ActiveProcess> kTalk{proc(200, std::nullopt, "talk")};
// Talk is listed first, so in this sample the matched order is talk, then meet.
const std::vector<ActiveProcess> kBoth{proc(200, std::nullopt, "talk"),
                                       proc(100, "org.example.meet")};
// Matches no watched app, so it counts as a sample without a sighting.
const std::vector<ActiveProcess> kNone{proc(300, "org.example.player", "player")};
const std::vector<MeetingApp> kApps{app("meet", "Meet", {"org.example.meet"}),
                                    app("talk", "Talk", {}, {"talk"})};

TEST_F(DetectorTest, PhaseMachine) {
  // Samples are three seconds apart unless noted, so 2999 ms then 1 ms puts a sample at 0.001 s
  // before the limit and then exactly on it.
  const std::vector<Script> scripts = {
      {"debounce 15: started at the first sample 15 s after the first sighting",
       config(15, 90, kApps),
       {{0s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {2999ms, kMeet, "starting"},
        {1ms, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet"},
        {3s, kMeet, "in_meeting"}}},
      {"debounce 0 acts as 1 s",
       config(0, 90, kApps),
       {{0s, kMeet, "starting"},
        {500ms, kMeet, "starting"},
        {500ms, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet"}}},
      {"a gap while starting cancels the candidate; the next sighting starts anew",
       config(6, 90, kApps),
       {{0s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {3s, kNone, "idle"},
        {3s, kMeet, "starting"},
        {3s, kMeet, "starting"},
        {3s, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet"}}},
      {"the grace: gaps shorter survive; durationSecs counts from the first sighting",
       config(3, 9, kApps),
       {{0s, kMeet, "starting"},
        {3s, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet"},
        {3s, kNone, "in_meeting"},
        {3s, kMeet, "in_meeting"},
        {3s, kNone, "in_meeting"},
        {3s, {{}}, "in_meeting"},
        {2999ms, kNone, "in_meeting"},
        {1ms, kNone, "idle", "meeting_ended", 18, "meet"},
        {3s, kNone, "idle"}}},
      {"a failed sample while recording keeps the meeting and sends nothing",
       config(3, 6, kApps),
       {{0s, kMeet, "starting", nullptr, std::nullopt, nullptr, true},
        {3s, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet", true},
        {3s, std::nullopt, "in_meeting", nullptr, std::nullopt, nullptr, true},
        {3s, std::nullopt, "in_meeting", nullptr, std::nullopt, nullptr, true},
        {30s, std::nullopt, "in_meeting", nullptr, std::nullopt, nullptr, true},
        {3s, kMeet, "in_meeting", nullptr, std::nullopt, nullptr, true},
        {3s, kNone, "in_meeting", nullptr, std::nullopt, nullptr, true},
        {3s, kNone, "idle", "meeting_ended", 48, "meet", true}}},
  };
  for (const Script& script : scripts) {
    // Polling once with the default, disabled config resets the runtime between scripts.
    handle_.set_config(DetectorConfig{});
    ASSERT_TRUE(detector_.poll_once().ok());  // back to idle
    events_.clear();
    run(script);
  }
}

// Talk is followed from its first sighting and kept while both apps run; when only Meet remains,
// the followed app switches to Meet without a new event.
TEST_F(DetectorTest, TwoAppsKeepTheFollowedOneWithoutANewEvent) {
  run({"sticky",
       config(3, 90, kApps),
       {{0s, kTalk, "starting"},
        {3s, kBoth, "in_meeting", "meeting_started", std::nullopt, "talk"},
        {3s, kMeet, "in_meeting"}}});
  EXPECT_EQ(meeting_detector_get_state(handle_)["app"], "Meet");
  // Matched order is the order of the first matching process.
  EXPECT_EQ(match_meeting_apps(kBoth, kApps),
            (std::vector<MatchedApp>{{"talk", "Talk"}, {"meet", "Meet"}}));
}

TEST_F(DetectorTest, DisablingDuringAMeetingResetsWithoutAnEvent) {
  run({"meeting",
       config(3, 90, kApps),
       {{0s, kMeet, "starting"},
        {3s, kMeet, "in_meeting", "meeting_started", std::nullopt, "meet"}}});
  DetectorConfig off = handle_.config();
  off.enabled = false;
  // set_config answers before the next poll, so the phase still reads in_meeting.
  EXPECT_EQ(meeting_detector_set_config(handle_, off)["phase"], "in_meeting");  // next sample
  clock_.advance(3s);
  ASSERT_TRUE(detector_.poll_once().ok());
  // Only the start event: the reset caused by disabling sends nothing.
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(meeting_detector_get_state(handle_).dump(),
            R"({"enabled":false,"phase":"idle","app":null,"meetingStartedAt":null})");
}

TEST_F(DetectorTest, TheProgramItselfAndTheCaptureProgramNeverCount) {
  // The app would match both processes by bundle prefix and by name, so staying idle shows that
  // the filtering happens before matching.
  handle_.set_config(config(1, 90, {app("any", "Any", {"org.example"}, {"sonotap", "kavro"})}));
  sampler_.set(std::vector<ActiveProcess>{proc(4242, "org.example.kavro", "kavro"),
                                          proc(77, "org.example.capture", "sonotap")});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(detector_.poll_once().ok());
    clock_.advance(3s);
  }
  EXPECT_EQ(meeting_detector_get_state(handle_)["phase"], "idle");
}

// The first poll uses the fallback and starts a candidate. The second gets an empty sample, which
// cancels it. The third fails again within the same minute, so each message appears once.
TEST_F(DetectorTest, AFailedListFallsBackWhenNotRecordingAndLogsAtMostEveryMinute) {
  testing::LogCapture log;
  handle_.set_config(config(3, 90, kApps));
  sampler_.set(Error("connection refused"));
  sampler_.set_fallback(std::vector<ActiveProcess>{proc(9, "org.example.meet")});
  ASSERT_TRUE(detector_.poll_once().ok());
  EXPECT_EQ(meeting_detector_get_state(handle_)["phase"], "starting");
  sampler_.set_fallback(std::nullopt);  // the default input is not in use: an empty sample
  clock_.advance(3s);
  ASSERT_TRUE(detector_.poll_once().ok());
  EXPECT_EQ(meeting_detector_get_state(handle_)["phase"], "idle");
  clock_.advance(3s);
  ASSERT_TRUE(detector_.poll_once().ok());
  int warnings = 0, skipped = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("enumeration failed: connection refused; falling back to coarse detection") !=
        std::string::npos) {
      ++warnings;
    }
    if (line.find("coarse fallback skipped") != std::string::npos) ++skipped;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(skipped, 1);
}

// The default config is disabled, so two polls log one line and never call the sampler.
TEST_F(DetectorTest, LogsTheEnabledStateOnceAndSamplesOnlyWhenChanged) {
  testing::LogCapture log;
  ASSERT_TRUE(detector_.poll_once().ok());
  ASSERT_TRUE(detector_.poll_once().ok());
  EXPECT_THAT(log.lines(),
              ElementsAre("[INFO][kavro_desk::meeting_detector] Meeting detector disabled"));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(sampler_.calls(), 0);
}

TEST(MeetingMatching, Table) {
  struct Case {
    ActiveProcess process;
    bool matches;
  };
  // Spaces and capitals in the entries check that normalization applies to both sides.
  const MeetingApp watched = app("m", "M", {"  Org.Example.Meet "}, {" Meet-Desktop "});
  const std::vector<Case> cases = {
      {proc(1, "org.example.meet"), true},
      {proc(1, "ORG.EXAMPLE.MEET.Helper"), true},
      {proc(1, "  org.example.meet.a.b  "), true},
      {proc(1, "org.example.meeting"), false},  // the letters alone, without the dot
      {proc(1, "org.example.mee"), false},
      {proc(1, "com.org.example.meet"), false},
      {proc(1, std::nullopt, "meet-desktop"), true},
      {proc(1, std::nullopt, " MEET-DESKTOP"), true},
      {proc(1, std::nullopt, "meet-desktop-helper"), false},
      {proc(1, std::nullopt, std::nullopt), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_meeting_apps({c.process}, {watched}).size(), c.matches ? 1u : 0u)
        << c.process.bundle_id.value_or("-") << " / " << c.process.name.value_or("-");
  }
  // Each application once, however many processes match it.
  EXPECT_EQ(
      match_meeting_apps({proc(1, "org.example.meet"), proc(2, "org.example.meet.x")}, {watched})
          .size(),
      1u);
}

TEST(MeetingDetectedAt, Table) {
  using std::chrono::nanoseconds;
  // Each offset from a whole-second base shows which fraction length is chosen.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "2023-11-14T22:13:20+00:00"},
      {120ms, "2023-11-14T22:13:20.120+00:00"},
      {1ms, "2023-11-14T22:13:20.001+00:00"},
      {1500us, "2023-11-14T22:13:20.001500+00:00"},
      {1us, "2023-11-14T22:13:20.000001+00:00"},
      {123456789ns, "2023-11-14T22:13:20.123456789+00:00"},
      {10ns, "2023-11-14T22:13:20.000000010+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(format_detected_at(
                  base + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset)),
              text);
  }
}

TEST(MeetingConfig, SummaryLine) {
  DetectorConfig c = config(
      3, 6,
      {app("meet", "Meet", {"org.example.meet", "x"}), app("talk", "Talk \"Pro\"", {}, {"talk"})});
  // Bundle and process-name lists are JSON-quoted, while the app id and name are inserted raw, so
  // Talk "Pro" appears with bare quotes.
  EXPECT_EQ(config_summary(c),
            R"(enabled=true debounce=3s grace=6s apps=[meet(Meet) bundles=["org.example.meet", )"
            R"("x"] names=[]; talk(Talk "Pro") bundles=[] names=["talk"]])");
  // The defaults: disabled, 15 s debounce, 90 s grace, no apps.
  EXPECT_EQ(config_summary(DetectorConfig{}), "enabled=false debounce=15s grace=90s apps=[]");
}

TEST(MeetingConfig, Decoding) {
  Result<DetectorConfig> full = decode_detector_config(
      Json::parse(R"({"enabled":true,"startDebounceSecs":3,"endGraceSecs":6,"extra":1,)"
                  R"("apps":[{"id":"meet","name":"Meet","bundleIds":["org.example.meet"]}]})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, config(3, 6, {app("meet", "Meet", {"org.example.meet"})}));
  Result<DetectorConfig> array =
      decode_detector_config(Json::parse(R"([true, 5, null, [["a","A",[],["x"]]]])"));
  EXPECT_FALSE(array.ok());  // null is no count
  // Two values set enabled and debounce; the grace and apps keep their defaults.
  Result<DetectorConfig> short_array = decode_detector_config(Json::parse(R"([true, 5])"));
  ASSERT_TRUE(short_array.ok()) << short_array.error();
  EXPECT_EQ(*short_array, config(5, 90, {}));

  // Each refused input is paired with a piece of its error text.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"apps":[]})", "missing field `enabled`"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":true,"endGraceSecs":-1})", "invalid value"},
      {R"({"enabled":true,"apps":[{"id":"a"}]})", "missing field `name`"},
      {R"("on")", "expected struct DetectorConfig"},
  };
  for (const auto& [text, message] : refused) {
    Result<DetectorConfig> r = decode_detector_config(Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(r.error(), HasSubstr(message)) << text;
  }
}

}  // namespace
}  // namespace kavro::live
