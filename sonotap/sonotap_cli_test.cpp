// sonotap/sonotap_cli_test.cpp
// The real binary's argument table: the usage error, the mode order, the
// permission modes and the exit-4 paths with the fake permission provider,
// and how --enhance and --sources show in `ready`.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "sonotap/command_line.h"
#include "sonotap/event_writer.h"
#include "sonotap/sonotap_test_support.h"

namespace kavro::sonotap {
namespace {

using namespace test;

// Runs sonotap to its end and returns (exit code, event lines).
std::pair<int, std::vector<Json>> run(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env = {}) {
  auto out = testing::SonotapProcess::run(sonotap_binary(), args, env, 60s);
  EXPECT_TRUE(out.ok()) << out.error();
  if (!out.ok()) return {-1, {}};
  std::vector<Json> events;
  std::istringstream lines(out->stdout_text);
  for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
  EXPECT_TRUE(out->status.exited()) << out->status.describe();
  return {out->status.exit_code, events};
}

Json error_line(const std::string& message) {
  return Json{{"event", "error"}, {"message", message}};
}

TEST(SonotapCliTest, NoArgumentsIsOneErrorLineAndExitTwo) {
  auto [code, events] = run({});
  EXPECT_EQ(code, 2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], error_line("missing --socket or --out"));
}

TEST(SonotapCliTest, ModeTable) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  const std::map<std::string, std::string> env = {{"SONOTAP_FAKE_PERMISSIONS", "granted,denied"}};
  const Json status = {
      {"event", "permissionStatus"}, {"microphone", "granted"}, {"systemAudio", "denied"}};
  Json requested = status;
  requested["restartRequired"] = false;
  const Json missing_mic = error_line("重新处理失败：缺少原始麦克风音轨 (mic_raw.wav)");
  struct Case {
    std::vector<std::string> args;
    int code;
    Json line;
  };
  const Case cases[] = {
      {{"--socket", "/tmp/s.sock", "--out"}, 2, error_line("missing --socket or --out")},
      {{"--socket", "", "--out", folder}, 2, error_line("missing --socket or --out")},
      {{"--out", folder}, 2, error_line("missing --socket or --out")},
      {{"--permission-status", "--process", folder}, 0, status},
      {{"--request-microphone", "--permission-status"}, 0, status},
      {{"--request-microphone", "--process", folder}, 0, status},
      {{"--process", folder, "--request-system-audio"}, 0, requested},
      {{"--process", folder, "--socket", "/tmp/s.sock", "--out", folder}, 5, missing_mic},
      {{"--out", folder, "--process", folder, "--aec", "--enhance", "2"}, 5, missing_mic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [code, events] = run(c.args, env);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.line);
  }
}

TEST(SonotapCliTest, EmptyProcessFolderIsTheWorkingFolder) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {sonotap_binary(), "--process", ""};
  o.cwd = dir.path();
  o.timeout = 60s;
  auto out = run_process(o);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.exit_code, 5);
  EXPECT_EQ(Json::parse(out->stdout_text),
            error_line("重新处理失败：缺少原始麦克风音轨 (mic_raw.wav)"));
  EXPECT_FALSE(fs::exists(dir / "mic_processed.wav"));
}

TEST(SonotapCliTest, PermissionStatusReportsEachFakeState) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"granted,granted", "granted", "granted"},
      {"notDetermined,granted", "notDetermined", "granted"},
      {"denied,notDetermined", "denied", "denied"},
      {"granted", "denied", "denied"},  // malformed: both denied
  };
  for (const auto& [fake, mic, system] : cases) {
    SCOPED_TRACE(fake);
    auto [code, events] = run({"--permission-status"}, {{"SONOTAP_FAKE_PERMISSIONS", fake}});
    EXPECT_EQ(code, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (Json{{"event", "permissionStatus"}, {"microphone", mic}, {"systemAudio", system}}));
  }
}

TEST(SonotapCliTest, RequestSystemAudioReportsTheRequestResult) {
  auto [code, events] =
      run({"--request-system-audio"}, {{"SONOTAP_FAKE_PERMISSIONS", "denied,granted"}});
  EXPECT_EQ(code, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"event", "permissionStatus"},
                             {"microphone", "denied"},
                             {"systemAudio", "granted"},
                             {"restartRequired", true}}));
}

TEST(SonotapCliTest, MissingPermissionExitsFourBeforeAnythingIsCreated) {
  testing::TempDir dir;
  // A socket path over the limit: a run that passes the checks fails at once with exit 3.
  const std::string long_socket = "/tmp/" + std::string(120, 's');
  const std::string too_long = "audio IPC connect failed: File name too long (os error 36)";
  struct Case {
    std::string fake;
    std::vector<std::string> extra;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"denied,granted", {}, 4, kMicrophonePermissionMessage},
      {"notDetermined,granted", {}, 4, kMicrophonePermissionMessage},
      {"granted,denied", {}, 4, kSystemAudioPermissionMessage},
      {"denied,denied", {}, 4, kMicrophonePermissionMessage},
      {"denied,denied", {"--sources", "system"}, 4, kSystemAudioPermissionMessage},
      {"denied,granted", {"--sources", "system"}, 3, too_long},
      {"granted,denied", {"--sources", "mic"}, 3, too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake + " " + ::testing::PrintToString(c.extra));
    const fs::path out = dir / ("out-" + std::to_string(&c - cases));
    std::vector<std::string> args = {"--socket", long_socket, "--out", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto [code, events] =
        run(args, {{"SONOTAP_FAKE_PERMISSIONS", c.fake}, {"SONOTAP_INPUT", "synthetic"}});
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], error_line(c.message));
    EXPECT_EQ(fs::exists(out), c.code == 3);  // exit 4 creates nothing
  }
}

// On Linux the texts name the audio server and the sound settings, never a
// macOS place.
TEST(SonotapCliTest, PermissionTextsNameTheLinuxPlaces) {
  for (const std::string text : {kMicrophonePermissionMessage, kSystemAudioPermissionMessage}) {
    EXPECT_NE(text.find("音频服务器（PulseAudio 或 PipeWire）"), std::string::npos) << text;
    EXPECT_NE(text.find("声音设置"), std::string::npos) << text;
    for (const char* mac : {"系统设置 →", "隐私与安全性", "System Settings", "Privacy"}) {
      EXPECT_EQ(text.find(mac), std::string::npos) << text;
    }
  }
}

// There is no help option: --help and -h are ignored like any unknown
// argument, so without --socket and --out they get the usage error, and
// standard error stays empty.
TEST(SonotapCliTest, HelpIsNoOptionAndGetsTheUsageError) {
  const std::vector<std::string> cases[] = {{"--help"}, {"-h", "--socket", "x"}, {"--verbose"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto out = testing::SonotapProcess::run(sonotap_binary(), args, {}, 60s);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.exit_code, 2);
    EXPECT_EQ(Json::parse(out->stdout_text), error_line("missing --socket or --out"));
    EXPECT_EQ(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'), 1);
    EXPECT_EQ(out->stderr_text, "");
  }
}

TEST(SonotapCliTest, EnhanceAndSourcesShowInReady) {
  struct Case {
    std::vector<std::string> args;
    bool dual, aec;
    int enhancement;
    bool active;
    std::string api;
  };
  const Case cases[] = {
      {{"--aec", "--enhance", "+2"}, true, true, 2, true, "coreaudio"},
      {{"--enhance", "2"}, true, false, 2, false, "coreaudio"},
      {{"--aec", "--enhance", "3"}, true, true, 0, false, "coreaudio"},
      {{"--aec", "--enhance"}, true, true, 0, false, "coreaudio"},
      {{"--aec", "--sources", "mic", "--enhance", "1"}, false, false, 1, false, "coreaudio"},
      {{"--sources", "system"}, false, false, 0, false, "screencapturekit"},
      {{"--sources", "Mic", "--mic-sck"}, true, false, 0, false, "screencapturekit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CaptureRun capture;
    capture.start(c.args, {{"SONOTAP_INPUT", "synthetic"}});
    auto ready = capture.process->wait_for_event("ready", kEventWait);
    ASSERT_TRUE(ready.has_value()) << capture.process->stderr_text();
    EXPECT_EQ((*ready)["dualChannel"], c.dual);
    EXPECT_EQ((*ready)["aec"], c.aec);
    EXPECT_EQ((*ready)["enhancement"], c.enhancement);
    EXPECT_EQ((*ready)["enhancementActive"], c.active);
    EXPECT_EQ((*ready)["microphoneApi"], c.api);
    EXPECT_EQ((*ready)["microphone"], true);
    EXPECT_EQ((*ready)["systemAudio"], true);
    EXPECT_EQ((*ready)["microphoneCaptureDeviceID"], "sonotap-synthetic-microphone");
    EXPECT_EQ((*ready)["microphoneCaptureDeviceName"], "Synthetic microphone");
    ASSERT_TRUE(capture.process->signal(SIGTERM).ok());
    auto status = capture.process->wait(kExitWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0);
  }
}

}  // namespace
}  // namespace kavro::sonotap
