// shell/live_session_desk_test.cpp
// Live sessions in the real kavro-desk over its control socket, with the
// real capture program on its file input: the main road from start to
// stop, the refusals, and the faults (a capture that never starts, a
// capture program that dies, one that ignores SIGTERM or writes bad lines,
// a desk that is killed, a missing permission).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "audio/wav_inspect.h"
#include "base/file_io.h"
#include "framework/settings_opener_desktop.h"
#include "live/capture_bridge.h"
#include "live/session_lifecycle.h"
#include "live/session_start.h"
#include "notes/voice_capture.h"
#include "shell/live_session_test_support.h"
#include "testing/dbus_session.h"
#include "testing/eventually.h"
#include "testing/fake_desktop_inhibitor.h"
#include "testing/fake_login1.h"
#include "testing/pulse_server.h"
#include "testing/require_tools.h"
#include "testing/silent_bus.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

// Quits the desk as the tray's Quit does (SIGTERM), expects it to end with
// 0, and prints how long that took as "<what> took <n> ms".
void quit_saying_how_long(LiveDesk& desk, const std::string& what) {
  const auto quit_at = std::chrono::steady_clock::now();
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(), std::optional<int>(0)) << desk.child().err_text();
  std::cout << what << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - quit_at)
                   .count()
            << " ms" << std::endl;
}

class LiveDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_tone_wav(dir_ / "mic.wav", 1000, 0.25, 40);
    write_tone_wav(dir_ / "system.wav", 500, 0.5, 40, 48000, 2);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "apps" / "applications");
    // The desktop's sound settings: pavucontrol's entry, whose program records
    // that it ran.
    std::ofstream(dir_ / "apps" / "applications" / "pavucontrol.desktop")
        << "[Desktop Entry]\nType=Application\nName=Volume Control\nExec=pavucontrol\n";
    const fs::path settings = dir_ / "bin" / "pavucontrol";
    std::ofstream(settings) << "#!/bin/sh\necho pavucontrol \"$@\" >> '"
                            << (dir_ / "opened").string() << "'\n";
    fs::permissions(settings, fs::perms::owner_all);
  }

  Env file_input(Env more = {}) {
    Env env{{"SONOTAP_INPUT", "file"},
            {"SONOTAP_MIC_FILE", (dir_ / "mic.wav").string()},
            {"SONOTAP_SYSTEM_FILE", (dir_ / "system.wav").string()},
            {"KAVRO_AEC", std::nullopt},
            {"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")},
            {"XDG_DATA_DIRS", (dir_ / "apps").string()},
            {"XDG_CURRENT_DESKTOP", std::nullopt}};
    for (auto& [k, v] : more) env[k] = v;
    return env;
  }

  fs::path recordings() const {
    return dir_ / "home" / "data" / "com.kavro.tolvimark" / "live-translations" / "recovery";
  }

  testing::TempDir dir_;
};

TEST_F(LiveDeskTest, StartRecordPauseSetModeResumeStop) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();

  Line idle = c.command("live_translation_state");
  EXPECT_EQ(idle.raw,
            R"({"id":1,"ok":{"state":"idle","sessionId":null,"epoch":0,"sourceLanguage":null,)"
            R"("targetLanguage":null,"startedAt":null,"elapsedMs":0,"micLevel":0.0,)"
            R"("systemLevel":0.0,"segments":[]}})");

  Line started = c.command("live_translation_start", start_request("s1", {"mic", "system"}));
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;
  const std::string at = started.json["ok"].value("startedAt", "");
  EXPECT_EQ(started.raw, R"({"id":2,"ok":{"state":"connecting","sessionId":"s1","epoch":1,)"
                         R"("sourceLanguage":"en","targetLanguage":"zh","startedAt":")" +
                             at +
                             R"(","elapsedMs":0,"micLevel":0.0,"systemLevel":0.0,"segments":[]}})");

  // session.json, byte for byte, with the title trimmed.
  EXPECT_EQ(testing::read_file(recordings() / "s1" / "session.json"),
            "{\n  \"sessionId\": \"s1\",\n  \"title\": \"Weekly sync\",\n  \"sourceLanguage\": "
            "\"en\",\n  \"targetLanguage\": \"zh\",\n  \"startedAt\": \"" +
                at + "\"\n}");

  // The child's command line and its private socket folder.
  std::vector<pid_t> children;
  ASSERT_TRUE(poll_until(
      [&] { return !(children = children_named(desk.child().pid(), "sonotap")).empty(); }, 10s));
  const std::vector<std::string> argv = cmdline_of(children[0]);
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[1], "--socket");
  EXPECT_EQ(fs::path(argv[2]).parent_path().parent_path(), dir_.path() / "run");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
            (std::vector<std::string>{"--out", (recordings() / "s1").string(), "--sources", "both",
                                      "--aec"}));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(argv[2]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(c.wait_state("recording", 20s));
  // Levels as the capture program reports them (its own rule, every 200 ms of
  // its clock, is its own test's), in order, with the system tone well above
  // the threshold.
  std::vector<Json> levels;
  while (levels.size() < 6) {
    std::optional<Line> l =
        c.wait_live([](const Json& p) { return p.value("type", "") == "levels"; }, 5s);
    ASSERT_TRUE(l);
    const OrderedJson line = OrderedJson::parse(l->raw);
    std::vector<std::string> keys;
    for (const auto& item : line["payload"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"elapsedMs", "mic", "micSuppressed", "system", "type"}));
    levels.push_back(l->json["payload"]);
  }
  for (size_t i = 1; i < levels.size(); ++i) {
    EXPECT_GT(levels[i]["elapsedMs"], levels[i - 1]["elapsedMs"]) << levels[i].dump();
  }
  // Each level is the peak since the last report: a report in which a
  // starved input delivered nothing reads 0, so the tone shows in the loudest.
  double loudest = 0;
  for (const Json& l : levels) loudest = std::max(loudest, l["system"].get<double>());
  EXPECT_GT(loudest, 0.02);

  // Refusals of the wrong state or session.
  EXPECT_EQ(
      c.err("live_translation_resume",
            {{"request", {{"sessionId", "s1"}, {"epoch", 2}, {"connections", Json::array()}}}}),
      "session is not paused");
  EXPECT_EQ(
      c.err("live_translation_resume",
            {{"request", {{"sessionId", "x"}, {"epoch", 2}, {"connections", Json::array()}}}}),
      "resume session id does not match");

  // Pause answers after 3.1 s; its state event comes at once.
  const auto pause_at = std::chrono::steady_clock::now();
  Json paused = c.ok("live_translation_pause");
  EXPECT_GE(std::chrono::steady_clock::now() - pause_at, 3100ms);
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(c.err("live_translation_pause"), "session is not recording");

  Json mode = c.ok("live_translation_set_mode", {{"request",
                                                  {{"sessionId", "s1"},
                                                   {"sourceLanguage", "fr"},
                                                   {"targetLanguage", "de"},
                                                   {"epoch", 5},
                                                   {"connections", Json::array()}}}});
  EXPECT_EQ(mode["state"], "paused");
  EXPECT_EQ(mode["sourceLanguage"], "fr");
  EXPECT_EQ(mode["epoch"], 5);
  // A second start answers the running session.
  Json again = c.ok("live_translation_start", start_request("other"));
  EXPECT_EQ(again["sessionId"], "s1");
  EXPECT_EQ(again["targetLanguage"], "de");

  Json resumed =
      c.ok("live_translation_resume",
           {{"request", {{"sessionId", "s1"}, {"epoch", 6}, {"connections", Json::array()}}}});
  // "connecting" until the capture program says it runs again (it may
  // already have, by the time the answer's snapshot is taken).
  EXPECT_TRUE(resumed["state"] == "connecting" || resumed["state"] == "recording") << resumed;
  EXPECT_EQ(resumed["epoch"], 6);
  ASSERT_TRUE(c.wait_state("recording", 20s));

  // Stop: null at once, idle state at once, then stopping and the idle event.
  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  EXPECT_EQ(c.ok("live_translation_state")["state"], "idle");
  ASSERT_TRUE(c.wait_state("stopping", 5s));
  std::optional<Line> done = c.wait_state("idle", 20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->json["payload"]["snapshot"]["sessionId"], "s1");
  std::optional<Line> saved =
      c.wait_live([](const Json& p) { return p.value("type", "") != "state"; }, 10s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->json["payload"]["type"], "completed") << saved->raw;
  EXPECT_EQ(saved->json["payload"]["session"]["sessionId"], "s1");
  for (const char* track :
       {"mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav", "master.wav"}) {
    auto info = audio_contract::wav::inspect(recordings() / "s1" / track);
    ASSERT_TRUE(info.ok()) << track << ": " << info.error();
    EXPECT_EQ(info->declared_data_len, info->data_len) << track;
    EXPECT_GT(info->data_len, 0u) << track;
  }
  EXPECT_TRUE(children_named(desk.child().pid(), "sonotap").empty());
  EXPECT_FALSE(process_exists(children[0]));
  EXPECT_FALSE(fs::exists(argv[2]));

  // The id names that recording now.
  EXPECT_EQ(c.err("live_translation_start", start_request("s1")), live::kSessionIdInUse);
  for (const char* bad : {".", "..", "a b", ""}) {
    EXPECT_EQ(c.err("live_translation_start", start_request(bad)), live::kStartRequestInvalid);
  }
  EXPECT_FALSE(fs::exists(recordings().parent_path() / "session.json"));
  EXPECT_EQ(c.err("live_translation_stop"), "no live translation session");
}

// "..." and "...." are ordinary session ids: each records into its own
// folder inside the recordings folder and is saved as its record, while "."
// and ".." stay refused.
TEST_F(LiveDeskTest, IdsOfThreeOrMoreDotsRecordIntoTheirOwnFolders) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  for (const char* id : {"...", "...."}) {
    SCOPED_TRACE(id);
    Json started = c.ok("live_translation_start", start_request(id, {"system"}));
    EXPECT_EQ(started["sessionId"], id);
    ASSERT_TRUE(c.wait_state("recording", 20s));
    // Some audio written before the stop, so that there is a recording to save.
    ASSERT_TRUE(poll_until(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(recordings() / id / "system.wav", ec);
          return !ec && size > 44 + 16000;
        },
        30s));
    EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
    std::optional<Line> saved = c.wait_live(
        [](const Json& p) {
          return p.value("type", "") == "completed" || p.value("type", "") == "error";
        },
        30s);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->json["payload"]["type"], "completed") << saved->raw;
    EXPECT_EQ(saved->json["payload"]["session"]["sessionId"], id);
    EXPECT_TRUE(fs::is_regular_file(recordings() / id / "session.json"));
    EXPECT_TRUE(audio_contract::wav::inspect(recordings() / id / "system.wav").ok());
    EXPECT_TRUE(stored_live_record(dir_.path(), id).is_object());
  }
  for (const char* bad : {".", ".."}) {
    EXPECT_EQ(c.err("live_translation_start", start_request(bad)), live::kStartRequestInvalid);
  }
  EXPECT_FALSE(fs::exists(recordings().parent_path() / "session.json"));
  EXPECT_FALSE(fs::exists(recordings() / "session.json"));
}

TEST_F(LiveDeskTest, CaptureThatNeverStartsFailsAfterTwentySecondsAndIsStopped) {
  LiveDesk desk(dir_, file_input({{"SONOTAP_FAULT_START_FAILURES", "100"}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const auto asked = std::chrono::steady_clock::now();  // before the session's own start
  ASSERT_TRUE(c.ok("live_translation_start", start_request("late")).contains("state"));
  std::optional<Line> failed = c.wait_state("failed", 30s);
  ASSERT_TRUE(failed);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 20s);
  std::optional<Line> message = c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "error" &&
               p.value("message", "") == live::kCaptureStartTimeoutMessage;
      },
      5s);
  EXPECT_TRUE(message);
  EXPECT_EQ(c.ok("live_translation_state")["state"], "idle");
  EXPECT_TRUE(
      poll_until([&] { return children_named(desk.child().pid(), "sonotap").empty(); }, 10s));
  EXPECT_TRUE(fs::exists(recordings() / "late" / "session.json"));
}

TEST_F(LiveDeskTest, CaptureProgramKilledFailsTheSession) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("k1", {"system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);
  std::optional<Line> message =
      c.wait_live([](const Json& p) { return p.value("type", "") == "error"; }, 10s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->json["payload"]["message"], live::kCaptureExitedMessage);
  Json state = c.ok("live_translation_state");
  EXPECT_EQ(state["state"], "failed");  // still in the slot until stopped
  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  ASSERT_TRUE(c.wait_state("idle", 10s));
  EXPECT_FALSE(process_exists(children[0]));  // reaped
}

TEST_F(LiveDeskTest, KilledDeskLeavesNoCaptureProgram) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  desk.client().ok("live_translation_start", start_request("d1"));
  ASSERT_TRUE(desk.client().wait_state("recording", 20s));
  std::vector<pid_t> children = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(children.size(), 1u);
  desk.child().signal(SIGKILL);
  desk.child().wait_exit(5s);
  // The capture program notices its parent is gone (it looks every 2 s) and
  // ends; closing its tracks has taken seconds on a loaded machine.
  EXPECT_TRUE(poll_until(
      [&] {
        const std::vector<pid_t> left = children_named(0, "sonotap");
        return std::find(left.begin(), left.end(), children[0]) == left.end();
      },
      30s));
}

// Without an audio server the desk's own microphone check has no answer:
// the status says "notDetermined" even where the capture program (here its
// fake switch) says "granted", and a session with the microphone is refused.
TEST_F(LiveDeskTest, MissingMicrophonePermissionIsRefusedWithTheSettingsOpen) {
  LiveDesk desk(dir_, file_input({{"SONOTAP_FAKE_PERMISSIONS", "granted,granted"},
                                  {"SONOTAP_INPUT", "pulse"},
                                  {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Json status = c.ok("live_translation_permissions");
  EXPECT_EQ(status.dump(),
            R"({"calendar":"granted","microphone":"notDetermined","restartRequired":false,)"
            R"("systemAudio":"granted","systemAudioRequired":true})");
  EXPECT_EQ(c.err("live_translation_start", start_request("p1")),
            live::kMicrophonePermissionMissing);
  // The opener creates the file before it writes the line: wait for the line.
  // The settings open on the microphone's tab.
  poll_until([&] { return testing::read_file(dir_ / "opened") == "pavucontrol --tab=4\n"; }, 30s);
  EXPECT_EQ(testing::read_file(dir_ / "opened"), "pavucontrol --tab=4\n");
  EXPECT_FALSE(fs::exists(recordings() / "p1"));
  // A system-audio session needs no microphone.
  EXPECT_EQ(c.ok("live_translation_start", start_request("p2", {"system"}))["state"], "connecting");
  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
}

// The real capture program with no audio server: the status and the
// microphone request give the desk's own word, "notDetermined", not the
// capture program's "denied".
TEST_F(LiveDeskTest, WithoutAnAudioServerTheMicrophoneIsNotDetermined) {
  LiveDesk desk(dir_, file_input({{"SONOTAP_INPUT", std::nullopt},
                                  {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const std::string expected =
      R"({"calendar":"granted","microphone":"notDetermined","restartRequired":false,)"
      R"("systemAudio":"denied","systemAudioRequired":true})";
  EXPECT_EQ(c.ok("live_translation_permissions").dump(), expected);
  EXPECT_EQ(c.ok("live_translation_request_permission", {{"kind", "microphone"}}).dump(), expected);
}

// "Sound input settings" and "Sound output settings" open the desktop's sound
// settings (pavucontrol on the tab of the devices asked about), and say so in
// words when the desktop has none, rather than answering success.
TEST_F(LiveDeskTest, PrivacyPaneOpensTheSoundSettingsOrSaysThereAreNone) {
  struct Case {
    bool installed;
    std::string kind;
    std::string err;  // "" for success
    std::string opened;
  };
  const std::vector<Case> cases = {
      {true, "microphone", "", "pavucontrol --tab=4\n"},
      {true, "systemAudio", "", "pavucontrol --tab=3\n"},
      // The sound mixer has nothing to show about calendar access.
      {true, "calendar", framework::kNoCalendarProgram, ""},
      {false, "microphone", framework::kNoSoundSettings, ""},
      {false, "systemAudio", framework::kNoSoundSettings, ""},
  };
  for (const Case& k : cases) {
    if (!k.installed) fs::remove(dir_ / "apps" / "applications" / "pavucontrol.desktop");
    fs::remove(dir_ / "opened");
    LiveDesk desk(dir_, file_input());
    ASSERT_TRUE(desk.connect());
    Line line = desk.client().command("live_translation_open_privacy_pane", {{"kind", k.kind}});
    const Json answer = Json::parse(line.raw);
    if (k.err.empty()) {
      EXPECT_EQ(answer.value("ok", Json("<none>")), Json(nullptr)) << line.raw;
    } else {
      EXPECT_EQ(answer.value("err", ""), k.err) << line.raw;
    }
    if (!k.opened.empty()) {
      poll_until([&] { return testing::read_file(dir_ / "opened") == k.opened; }, 30s);
    }
    EXPECT_EQ(fs::exists(dir_ / "opened") ? testing::read_file(dir_ / "opened") : "", k.opened);
  }
}

// A start refused for a missing permission on a desktop without sound
// settings: one warning says the settings could not be opened.
TEST_F(LiveDeskTest, ARefusedStartWithoutSoundSettingsWarnsOnce) {
  fs::remove(dir_ / "apps" / "applications" / "pavucontrol.desktop");
  LiveDesk desk(dir_, file_input({{"SONOTAP_FAKE_PERMISSIONS", "granted,granted"},
                                  {"SONOTAP_INPUT", "pulse"},
                                  {"PULSE_SERVER", "unix:" + (dir_ / "no-pulse").string()}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  EXPECT_EQ(c.err("live_translation_start", start_request("p1")),
            live::kMicrophonePermissionMissing);
  auto said = [&] {
    const std::string out = desk.child().out_text();
    size_t n = 0;
    for (size_t at = out.find(framework::kNoSoundSettings); at != std::string::npos;
         at = out.find(framework::kNoSoundSettings, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(poll_until([&] { return said() >= 1; }, 30s)) << desk.child().out_text();
  // Both of today's lines were written before the refusal answered.
  c.ok("get_app_info");
  EXPECT_EQ(said(), 1u) << desk.child().out_text();
}

TEST_F(LiveDeskTest, RecordsFromAPrivateAudioServer) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const Env env = with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, **pulse);
  LiveDesk desk(dir_, env);
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Json started = c.ok("live_translation_start", start_request("pa", {"mic", "system"}));
  ASSERT_EQ(started.value("state", ""), "connecting") << started.dump();
  ASSERT_TRUE(c.wait_state("recording", 20s));
  auto player = (*pulse)->paplay("speakers", (dir_ / "system.wav").string());
  ASSERT_TRUE(player.ok()) << player.error();
  EXPECT_TRUE(c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "levels" && p["system"].is_number() &&
               p["system"].get<double>() > 0.02;
      },
      20s));
  c.ok("live_translation_stop");
  EXPECT_TRUE(c.wait_state("idle", 20s));
}

// An audio server that takes connections and never answers (stopped with
// SIGSTOP): a start answers within the permission limit, naming the audio
// server, and opens no settings; a quit while another start waits ends the
// program (how long it took is printed).
TEST_F(LiveDeskTest, AStartWhileTheAudioServerHangsNamesItAndAQuitStillEnds) {
  KAVRO_REQUIRE_PULSE();
  auto pulse = start_speakers_and_mic();
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  const std::vector<pid_t> servers = children_named(::getpid(), "pulseaudio");
  ASSERT_EQ(servers.size(), 1u);
  StoppedProcess stopped(servers[0]);
  LiveDesk desk(dir_, file_input(with_pulse_client({{"SONOTAP_INPUT", "pulse"}}, **pulse)));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();

  std::string named = live::kAudioServerSilent;
  named.replace(named.find("{}"), 2, "10 s");
  EXPECT_EQ(c.err("live_translation_start", start_request("h1", {"mic", "system"})), named);
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  EXPECT_EQ(c.ok("live_translation_state")["state"], "idle");

  c.post("live_translation_start", start_request("h2", {"mic", "system"}));
  ASSERT_TRUE(poll_until([&] {
    return desk.child().out_text().find("start requested: session=h2") != std::string::npos;
  }));
  quit_saying_how_long(desk, "quit during a start while the audio server hangs");
}

TEST_F(LiveDeskTest, TheLastWindowGoneDuringARecordingKeepsTheProgram) {
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("w1", {"system"}));
  c.seam("destroy", {{"window", "main"}});
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(desk.child().running());
  EXPECT_EQ(c.ok("live_translation_state")["sessionId"], "w1");
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
}

// With no logind and no desktop session to hold off the machine's sleep, the
// recording goes on and the desk's log says so once, as a warning (also
// across a pause and resume, where the capture program asks again).
TEST_F(LiveDeskTest, NoLogindIsOneWarningInTheLog) {
  LiveDesk desk(
      dir_,
      file_input({{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus").string()}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("k1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  // It records: a second of the tone before the pause, five level readings
  // that heard it (the capture's clock runs from before "Recording", so its
  // time alone says nothing of the audio).
  int heard = 0;
  ASSERT_TRUE(c.wait_live(
      [&heard](const Json& p) {
        if (p.value("type", "") == "levels" && p.value("mic", 0.0) >= 0.02) ++heard;
        return heard >= 5;
      },
      20s));
  c.ok("live_translation_pause");
  c.ok("live_translation_resume",
       {{"request", {{"sessionId", "k1"}, {"epoch", 2}, {"connections", Json::array()}}}});
  ASSERT_TRUE(c.wait_state("recording", 20s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
  std::optional<Line> saved =
      c.wait_live([](const Json& p) { return p.value("type", "") != "state"; }, 10s);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->json["payload"]["type"], "completed") << saved->raw;
  const std::string warning =
      "[WARN][kavro_desk::live_translation] sonotap: cannot keep the machine awake during the "
      "capture (logind: system bus: ";
  const std::string out = desk.child().out_text();
  size_t count = 0;
  for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out;
}

// A session bus and a system bus that take the connection and never answer
// hold up no recording: the start answers, the capture records, the
// permissions answer, and the log names the buses that did not answer. A
// second start answers as well, and the desktop's calendar, passed over
// while its bus is silent, is named in the log once.
TEST_F(LiveDeskTest, ABusThatNeverAnswersHoldsUpNoRecording) {
  auto silent = testing::SilentBus::start(dir_ / "silent-bus");
  ASSERT_TRUE(silent.ok()) << silent.error();
  const std::string bus = (*silent)->address();
  LiveDesk desk(dir_,
                file_input({{"DBUS_SESSION_BUS_ADDRESS", bus}, {"DBUS_SYSTEM_BUS_ADDRESS", bus}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Line started = c.command("live_translation_start", start_request("b1", {"mic", "system"}));
  ASSERT_EQ(started.json.value("ok", Json()).value("state", ""), "connecting") << started.raw;
  ASSERT_TRUE(c.wait_state("recording", 20s));
  ASSERT_TRUE(c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "levels" && p.value("elapsedMs", 0) >= 1000;
      },
      20s));
  // The capture says once that it could take no lock, naming each bus.
  const std::string no_answer = "the bus at " + bus + " did not answer within 5 s";
  const std::string sleep_line =
      "sonotap: cannot keep the machine awake during the capture (logind: system bus: " +
      no_answer + "; desktop: session bus: " + no_answer + "); it may sleep; recording anyway";
  EXPECT_TRUE(poll_until(
      [&] { return desk.child().out_text().find(sleep_line) != std::string::npos; }, 30s))
      << desk.child().out_text();
  Line permissions = c.command("live_translation_permissions");
  EXPECT_TRUE(permissions.json.contains("ok")) << permissions.raw;
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));

  started = c.command("live_translation_start", start_request("b2", {"mic", "system"}));
  ASSERT_EQ(started.json.value("ok", Json()).value("state", ""), "connecting") << started.raw;
  ASSERT_TRUE(c.wait_state("recording", 20s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
  const std::string out = desk.child().out_text();
  const std::string calendar_line =
      "[calendar] the session bus at " + bus + " did not answer within 5 s";
  size_t said = 0;
  for (size_t at = out.find(calendar_line); at != std::string::npos;
       at = out.find(calendar_line, at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << out;
  EXPECT_EQ(out.find("sonotap did not report"), std::string::npos) << out;
}

// A quit (SIGTERM) while a permission query looks at a session bus that
// never answers cancels the look: the desk ends without waiting for the
// bus's limit, so the silence is never found, nor logged.
TEST_F(LiveDeskTest, AQuitCancelsALookAtASilentSessionBus) {
  auto silent = testing::SilentBus::start(dir_ / "silent-bus");
  ASSERT_TRUE(silent.ok()) << silent.error();
  const std::string bus = (*silent)->address();
  LiveDesk desk(dir_, file_input({{"DBUS_SESSION_BUS_ADDRESS", bus}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("get_app_info");
  const int before = (*silent)->peers();
  std::future<Line> asked =
      std::async(std::launch::async, [&c] { return c.command("live_translation_permissions"); });
  ASSERT_TRUE(poll_until([&] { return (*silent)->peers() > before; }, 30s));
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(30s), 0) << desk.child().err_text();
  asked.wait();
  const std::string out = desk.child().out_text();
  EXPECT_EQ(out.find("[calendar] the session bus at " + bus + " did not answer"), std::string::npos)
      << out;
}

// A session bus that takes connections and never answers holds up no
// settings: "Sound input settings" answers null with the sound settings
// running, a start refused for system audio names that permission and opens
// the settings on the output devices, and a quit (SIGTERM) afterwards ends
// the desk (how long it took is printed).
TEST_F(LiveDeskTest, ASessionBusThatNeverAnswersHoldsUpNoSettings) {
  auto silent = testing::SilentBus::start(dir_ / "silent-bus");
  ASSERT_TRUE(silent.ok()) << silent.error();
  LiveDesk desk(dir_, file_input({{"DBUS_SESSION_BUS_ADDRESS", (*silent)->address()},
                                  {"SONOTAP_FAKE_PERMISSIONS", "granted,denied"}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  auto opened = [&] {
    return fs::exists(dir_ / "opened") ? testing::read_file(dir_ / "opened") : "";
  };
  EXPECT_EQ(c.ok("live_translation_open_privacy_pane", {{"kind", "microphone"}}), Json(nullptr));
  EXPECT_TRUE(poll_until([&] { return opened() == "pavucontrol --tab=4\n"; })) << opened();
  EXPECT_EQ(c.err("live_translation_start", start_request("s1", {"system"})),
            live::kSystemAudioPermissionMissing);
  EXPECT_TRUE(poll_until([&] { return opened() == "pavucontrol --tab=4\npavucontrol --tab=3\n"; }))
      << opened();
  EXPECT_FALSE(fs::exists(recordings() / "s1"));
  quit_saying_how_long(desk, "quit after settings opened beside a session bus that never answers");
}

// A session bus on which the calendar services are started on demand and
// never answer (a desktop whose calendar service is slow to come up, or
// hangs): live starts and a voice clip record without waiting for them, and
// a quit afterwards ends at once (how long it took is printed).
TEST_F(LiveDeskTest, ACalendarServiceThatNeverAnswersHoldsUpNoRecordingNorTheQuit) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon", "dbus-monitor");
  const fs::path services = dir_ / "services";
  fs::create_directories(services);
  // Started by the bus, it joins it and listens, never taking the name it
  // was started for; it ends with the bus.
  const fs::path service = dir_ / "silent-calendar-service";
  std::ofstream(service) << "#!/bin/sh\nexec dbus-monitor --address \"$DBUS_STARTER_ADDRESS\" "
                            ">/dev/null\n";
  fs::permissions(service, fs::perms::owner_all);
  for (const std::string name :
       {"org.gnome.evolution.dataserver.Sources5", "org.gnome.evolution.dataserver.Calendar8"}) {
    std::ofstream(services / (name + ".service"))
        << "[D-BUS Service]\nName=" << name << "\nExec=" << service.string() << "\n";
  }
  auto bus = testing::PrivateSessionBus::start(dir_ / "bus", services);
  ASSERT_TRUE(bus.ok()) << bus.error();
  // The system's data folders too: the calendar's library reads its settings' schemas there.
  LiveDesk desk(
      dir_,
      file_input({{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                  {"XDG_DATA_DIRS", (dir_ / "apps").string() + ":/usr/local/share:/usr/share"}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  for (const std::string id : {"e1", "e2"}) {
    Line started = c.command("live_translation_start", start_request(id, {"mic", "system"}));
    ASSERT_EQ(started.json.value("ok", Json()).value("state", ""), "connecting") << started.raw;
    ASSERT_TRUE(c.wait_state("recording", 20s));
    c.ok("live_translation_stop");
    ASSERT_TRUE(c.wait_state("idle", 20s));
  }
  // A voice clip records without the calendar too.
  const Json clip = c.ok("inspiration_voice_start");
  ASSERT_TRUE(clip.contains("captureId")) << clip.dump();
  ASSERT_TRUE(c.wait_event(
      "inspiration-voice-event", [](const Json& p) { return p.value("type", "") == "ready"; },
      20s));
  c.ok("inspiration_voice_cancel");
  quit_saying_how_long(desk, "quit after starts beside a calendar service that never answers");
}

// Sound settings the desk opened and that stay open hold up no quit: the
// quit (SIGTERM, as the tray's Quit) ends the desk while they still run (how
// long it took is printed), and they run on after it.
TEST_F(LiveDeskTest, AQuitEndsWhileTheOpenedSoundSettingsStayOpen) {
  const fs::path go = dir_ / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  // Notes its process id, then stays open until something is written to `go`.
  std::ofstream(dir_ / "bin" / "pavucontrol", std::ios::trunc)
      << "#!/bin/sh\necho $$ > '" << (dir_ / "opened").string() << "'\nread line < '" << go.string()
      << "'\n";
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  desk.client().ok("live_translation_open_privacy_pane", {{"kind", "microphone"}});
  std::string pid_text;
  ASSERT_TRUE(poll_until(
      [&] {
        pid_text = fs::exists(dir_ / "opened") ? testing::read_file(dir_ / "opened") : "";
        return !pid_text.empty() && pid_text.back() == '\n';
      },
      30s));
  const pid_t settings = std::stoi(pid_text);
  quit_saying_how_long(desk, "quit with the opened sound settings still open");
  // They wait for `go`, so they still run.
  EXPECT_EQ(::kill(settings, 0), 0);
  std::ofstream(go) << "done\n";
}

// On a GNOME desktop a recording holds off the automatic suspend (GNOME's
// session manager) and logind's idle action, lets both go while paused and
// at the stop, and nothing in the log says the machine may sleep.
TEST_F(LiveDeskTest, ARecordingHoldsOffAutomaticSuspendUntilPausedOrStopped) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  auto system_bus = testing::PrivateSessionBus::start(dir_ / "system-bus");
  auto session_bus = testing::PrivateSessionBus::start(dir_ / "session-bus");
  ASSERT_TRUE(system_bus.ok() && session_bus.ok()) << system_bus.error() << session_bus.error();
  auto login1 = testing::FakeLogin1::start((*system_bus)->address());
  ASSERT_TRUE(login1.ok()) << login1.error();
  using Gnome = testing::FakeDesktopInhibitor;
  auto gnome = Gnome::start((*session_bus)->address(), Gnome::kGnomeSession);
  ASSERT_TRUE(gnome.ok()) << gnome.error();
  // How many locks each service handed out, and how many of them are held.
  auto locks = [&] {
    size_t logind_held = 0, gnome_held = 0;
    const auto taken = (*login1)->inhibitors();
    for (auto& i : taken) logind_held += !i.released;
    const auto inhibitions = (*gnome)->inhibitions();
    for (auto& i : inhibitions) gnome_held += !i.released;
    return std::vector<size_t>{taken.size(), logind_held, inhibitions.size(), gnome_held};
  };
  using Locks = std::vector<size_t>;

  LiveDesk desk(dir_, file_input({{"DBUS_SYSTEM_BUS_ADDRESS", (*system_bus)->address()},
                                  {"DBUS_SESSION_BUS_ADDRESS", (*session_bus)->address()}}));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("g1", {"mic", "system"}));
  ASSERT_TRUE(c.wait_state("recording", 20s));
  EXPECT_TRUE(testing::eventually([&] { return locks() == Locks{1, 1, 1, 1}; }));
  EXPECT_EQ((*gnome)->inhibitions().at(0).flags, 4u);
  c.ok("live_translation_pause");
  EXPECT_TRUE(testing::eventually([&] { return locks() == Locks{1, 0, 1, 0}; }));
  c.ok("live_translation_resume",
       {{"request", {{"sessionId", "g1"}, {"epoch", 2}, {"connections", Json::array()}}}});
  ASSERT_TRUE(c.wait_state("recording", 20s));
  EXPECT_TRUE(testing::eventually([&] { return locks() == Locks{2, 1, 2, 1}; }));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
  EXPECT_TRUE(testing::eventually([&] { return locks() == Locks{2, 0, 2, 0}; }));
  // Each given back with its cookie before the capture left the bus.
  for (const auto& i : (*gnome)->inhibitions()) EXPECT_FALSE(i.left_holding);
  EXPECT_EQ(desk.child().out_text().find("cannot keep the machine awake"), std::string::npos)
      << desk.child().out_text();
}

class FakeCaptureTest : public LiveDeskTest {
 protected:
  Env fake(const std::string& mode) {
    return file_input(
        {{"KAVRO_RESOURCE_DIR", KAVRO_FAKE_SONOTAP_DIR},
         {"FAKE_SONOTAP_MODE", mode},
         {"FAKE_SONOTAP_OUTPUT",
          R"({"event":"permissionStatus","microphone":"granted","systemAudio":"granted"})"
          "\n"}});
  }
};

TEST_F(FakeCaptureTest, IgnoredSigtermIsKilledAfterEightSeconds) {
  LiveDesk desk(dir_, fake("ignore-term"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("t1"));
  ASSERT_TRUE(c.wait_state("recording", 10s));
  const pid_t child = children_named(desk.child().pid(), "sonotap").at(0);
  const auto stop_at = std::chrono::steady_clock::now();
  c.ok("live_translation_stop");
  // Killed after its grace, not left running: idle well before a second
  // grace could have passed.
  ASSERT_TRUE(c.wait_state("idle", 20s));
  // Not before the 8 s wait; the fake ignores SIGTERM, so only the kill that
  // follows the wait can have ended it.
  EXPECT_GT(std::chrono::steady_clock::now() - stop_at, 9s);
  EXPECT_FALSE(process_exists(child));  // killed and reaped, no zombie
}

// A quit (SIGTERM, as the tray's Quit) after a permission query to a capture
// program that hangs: the desk ends, and the capture program with it, without
// waiting out the query's own limit on the child.
TEST_F(FakeCaptureTest, AQuitDuringAHangingPermissionQueryEndsWithItsChildren) {
  LiveDesk desk(dir_, fake("hang-permission"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  // The command gives up at its limit; the query still waits on the child.
  EXPECT_EQ(c.err("live_translation_permissions"),
            "sonotap did not report the permission status within 10 s");
  const std::vector<pid_t> hanging = children_named(desk.child().pid(), "sonotap");
  ASSERT_EQ(hanging.size(), 1u);
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(30s), 0) << desk.child().err_text();
  EXPECT_TRUE(poll_until([&] { return !process_exists(hanging[0]); }, 30s));
}

// A capture program that answers each permission query, but 6 s late (a
// machine too busy to answer sooner): the two status queries of a start
// take longer together than the 10 s limit, and the start records all the
// same, since no query went 10 s without an answer.
TEST_F(FakeCaptureTest, AStartWhosePermissionAnswersAreEachLateStillRecords) {
  LiveDesk desk(dir_, fake("slow-permission"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Line started = c.command("live_translation_start", start_request("p1", {"mic", "system"}));
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;
  // The capture may already have said it is ready when the answer is made.
  const std::string state = started.json["ok"].value("state", "");
  EXPECT_TRUE(state == "connecting" || state == "recording") << started.raw;
  ASSERT_TRUE(c.wait_state("recording", 20s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 20s));
}

TEST_F(FakeCaptureTest, BadLinesAndLateLinesDoNotEndTheSession) {
  LiveDesk desk(dir_, fake("invalid-utf8"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("u1"));
  ASSERT_TRUE(c.wait_state("recording", 10s));
  // Levels keep coming after the bad line: the reader goes on.
  ASSERT_TRUE(c.wait_live([](const Json& p) { return p.value("type", "") == "levels"; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.ok("live_translation_state")["state"], "recording");
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 10s));
  for (const Line& l : c.events()) {
    if (!l.json["payload"].is_object()) continue;
    EXPECT_NE(l.json["payload"].value("message", ""), live::kCaptureExitedMessage);
  }
}

TEST_F(FakeCaptureTest, LateResumedLineAfterStopKeepsItStopping) {
  LiveDesk desk(dir_, fake("resumed-after-term"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("r1"));
  ASSERT_TRUE(c.wait_state("recording", 10s));
  c.ok("live_translation_stop");
  ASSERT_TRUE(c.wait_state("idle", 10s));
  bool seen_stopping = false;
  for (const Line& l : c.events()) {
    const Json& p = l.json["payload"];
    if (!p.is_object() || p.value("type", "") != "state") continue;
    const std::string s = p["snapshot"].value("state", "");
    if (s == "stopping") seen_stopping = true;
    if (seen_stopping) {
      EXPECT_TRUE(s == "stopping" || s == "idle") << l.raw;
    }
    EXPECT_NE(s, "failed");
  }
  EXPECT_TRUE(seen_stopping);
}

TEST_F(FakeCaptureTest, BadFrameHeaderIsReportedAndRecordingGoesOn) {
  LiveDesk desk(dir_, fake("bad-header"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("h1"));
  std::optional<Line> error =
      c.wait_live([](const Json& p) { return p.value("type", "") == "error"; }, 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->json["payload"]["message"], "invalid audio source");
  EXPECT_TRUE(
      poll_until([&] { return c.ok("live_translation_state")["state"] == "recording"; }, 10s));
  c.ok("live_translation_stop");
}

// A capture program killed in the middle of a frame, as one killed while its
// write of many frames waits for the desk: the user is told of the cut
// stream and that the program ended, each once, in whichever order the two
// readers come to it; the log says how much of the frame came.
constexpr char kCutPayload[] = "read audio IPC payload: failed to fill whole buffer";

// Waits for the two errors of a capture killed inside a frame among the
// events named `event`, as long as the test may run.
void expect_cut_stream_and_end(RawControlClient& c, const std::string& event,
                               const std::string& ended) {
  for (const std::string& message : {std::string(kCutPayload), ended}) {
    EXPECT_TRUE(c.wait_event(
        event,
        [&](const Json& p) {
          return p.value("type", "") == "error" && p.value("message", "") == message;
        },
        60s))
        << message;
  }
  // Told once each.
  std::vector<std::string> errors;
  for (const Line& l : c.events()) {
    const Json& p = l.json["payload"];
    if (l.json.value("event", "") == event && p.is_object() && p.value("type", "") == "error") {
      errors.push_back(p.value("message", ""));
    }
  }
  std::sort(errors.begin(), errors.end());
  std::vector<std::string> expected = {kCutPayload, ended};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(errors, expected);
}

// Quits the desk, which joins the capture readers, and answers its log,
// which then holds all they said.
std::string log_after_quit(LiveDesk& desk) {
  desk.child().signal(SIGTERM);
  EXPECT_EQ(desk.child().wait_exit(), 0) << desk.child().err_text();
  return desk.child().out_text();
}

TEST_F(FakeCaptureTest, ACaptureProgramKilledInsideAFrameIsToldAsACutStreamAndItsEnd) {
  LiveDesk desk(dir_, fake("killed-mid-frame"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("m1"));
  expect_cut_stream_and_end(c, "live-translation-event", live::kCaptureExitedMessage);
  EXPECT_EQ(c.ok("live_translation_state")["state"], "failed");
  const std::string log = log_after_quit(desk);
  for (const char* message : {kCutPayload, live::kCaptureExitedMessage}) {
    const std::string told = std::string("Live translation error source=None: ") + message;
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told), log.rfind(told)) << log;
  }
  EXPECT_NE(log.find("[WARN][kavro_desk::live_translation] The capture program's audio stream "
                     "ended inside a frame (319 of 659 bytes)"),
            std::string::npos)
      << log;
}

TEST_F(FakeCaptureTest, AVoiceClipWhoseCaptureIsKilledInsideAFrameIsToldACutStreamAndItsEnd) {
  LiveDesk desk(dir_, fake("killed-mid-frame"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  const Json clip = c.ok("inspiration_voice_start");
  ASSERT_TRUE(clip.contains("captureId")) << clip.dump();
  expect_cut_stream_and_end(c, "inspiration-voice-event", notes::kUnexpectedEndMessage);
  EXPECT_EQ(c.ok("inspiration_voice_state")["state"], "idle");
  // The clip stays in its slot with its folder until a stop or cancel (the
  // page cancels it); the cancel removes the folder.
  const fs::path folder =
      dir_ / "home" / "data" / "com.kavro.tolvimark" / "inspirations" / clip.value("captureId", "");
  EXPECT_TRUE(fs::exists(folder)) << folder;
  EXPECT_TRUE(c.ok("inspiration_voice_cancel").is_null());
  EXPECT_FALSE(fs::exists(folder)) << folder;
  const std::string log = log_after_quit(desk);
  EXPECT_NE(log.find("[WARN][kavro_desk::inspiration_voice] The capture program's audio stream "
                     "ended inside a frame (319 of 659 bytes)"),
            std::string::npos)
      << log;
  // The cut frame's message is in the log too: the page shows the end alone.
  EXPECT_NE(log.find(std::string("[WARN][kavro_desk::inspiration_voice] The voice clip's audio "
                                 "stream failed: ") +
                     kCutPayload),
            std::string::npos)
      << log;
}

TEST_F(FakeCaptureTest, CaptureProgramGoneBeforeConnectingFreesTheSocket) {
  LiveDesk desk(dir_, fake("exit-at-once"));
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  c.ok("live_translation_start", start_request("x1"));
  std::optional<Line> gone = c.wait_live(
      [](const Json& p) { return p.value("message", "") == live::kCaptureExitedMessage; }, 10s);
  ASSERT_TRUE(gone);
  // The audio reader stopped waiting: no socket folder is left behind.
  auto socket_folders = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "run")) {
      n += e.path().filename().string().rfind("kavro-", 0) == 0;
    }
    return n;
  };
  EXPECT_TRUE(poll_until([&] { return socket_folders() == 0; }, 5s));
  EXPECT_EQ(c.ok("live_translation_state")["state"], "failed");
  c.ok("live_translation_stop");
  EXPECT_TRUE(c.wait_state("idle", 10s));
}

}  // namespace
}  // namespace kavro::shell::test
