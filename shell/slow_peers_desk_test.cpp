// shell/slow_peers_desk_test.cpp
// The real kavro-desk (--headless) with many slow calls in flight at once:
// WebDAV checks against a server that accepts and never answers, note
// transcriptions on an engine that never finishes, and a card scan against a
// system bus that accepts and never answers. Short commands must still answer
// while every slow call waits, and SIGTERM must still end the program, with
// exit code 0 and every thread joined, without waiting for any of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include "base/app_paths.h"
#include "models/engine_config.h"
#include "shell/live_session_test_support.h"
#include "shell/local_stt_test_support.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"
#include "testing/silent_bus.h"
#include "testing/silent_tcp_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWebdavCalls = 8;
constexpr int kTranscriptions = 4;

using testing::SilentTcpServer;

class SlowPeersDeskTest : public ::testing::Test {
 protected:
  // `silent_card`: the system bus is a socket that never answers, and a card
  // scan waits on it.
  void start(bool silent_card) {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    // The engine: a whisper that notes its start and never ends on its own.
    const std::optional<fs::path> runtime = install_local_stt(data(), std::nullopt);
    ASSERT_TRUE(runtime);
    std::ofstream(*runtime / "whisper")
        << "#!/bin/sh\ntouch \"" << (dir / "engine").string() << ".$$\"\nexec sleep 300\n";
    fs::permissions(*runtime / "whisper", fs::perms::owner_all);
    write_tone_wav(dir / "clip.wav", 440, 0.3, 1.0, 16000);

    Env env = private_env(dir);
    if (silent_card) {
      auto started = testing::SilentBus::start(dir / "silent-bus");
      ASSERT_TRUE(started.ok()) << started.error();
      bus = std::move(started).value();
      env["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
    }
    desk = std::make_unique<Child>(
        desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        env, dir / "desk");
    ASSERT_TRUE(desk->started() && client.connect(dir / "control.sock")) << desk->err_text();
  }

  fs::path data() const { return dir / "home" / "data" / "com.kavro.tolvimark"; }

  int engines_started() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("engine.", 0) == 0) ++n;
    }
    return n;
  }

  // Sends a request and does not wait for its answer.
  void send_only(const std::string& cmd, const Json& args) {
    client.send_line(
        Json{{"id", next_id++}, {"cmd", cmd}, {"args", args}, {"window", "main"}}.dump());
  }

  // Puts every slow call in flight and waits until each holds its peer.
  void start_slow_calls() {
    std::vector<std::string> notes;
    for (int i = 0; i < kTranscriptions; ++i) {
      const Json saved =
          client.command("inspiration_save", {{"inspiration",
                                               {{"text", "clip " + std::to_string(i)},
                                                {"pendingAudioPath", (dir / "clip.wav").string()},
                                                {"pendingAudioDurationMs", 1000}}}});
      ASSERT_TRUE(saved.contains("ok")) << saved.dump();
      notes.push_back(saved["ok"].value("id", ""));
    }
    const Json webdav = {
        {"enabled", true},
        {"url", "http://127.0.0.1:" + std::to_string(webdav_server.port()) + "/dav"},
        {"username", "user"},
        {"remotePath", "Shared"}};
    for (int i = 0; i < kWebdavCalls; ++i) {
      send_only("webdav_test_connection", {{"config", webdav}, {"password", "secret"}});
    }
    for (const std::string& id : notes) send_only("inspiration_transcribe", {{"id", id}});
    if (bus) send_only("recording_card_scan_start", Json::object());
    ASSERT_EQ(webdav_server.hold(kWebdavCalls, 30s), kWebdavCalls);
    ASSERT_TRUE(poll_until([&] { return engines_started() == kTranscriptions; }, 30s))
        << engines_started() << " engines\n"
        << desk->err_text();
    if (bus) {
      ASSERT_TRUE(poll_until([&] { return bus->peers() > 0; }, 30s))
          << "the card scan never reached the bus";
    }
  }

  testing::TempDir dir;
  SilentTcpServer webdav_server;
  std::unique_ptr<Child> desk;
  ControlClient client;
  int next_id = 1000;
  // Last, so that it goes first: its waiting peer fails and the desk can end.
  std::unique_ptr<testing::SilentBus> bus;
};

TEST_F(SlowPeersDeskTest, ShortCommandsAnswerAtOnceWhileSlowCallsWait) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  start_slow_calls();
  if (HasFatalFailure()) return;
  const std::vector<std::pair<std::string, Json>> short_calls = {
      {"recording_card_state", Json::object()},
      {"inspiration_save", {{"inspiration", {{"text", "while waiting"}}}}},
      {"get_app_info", Json::object()},
  };
  // Each answers while every slow call still waits: a command queued behind
  // a WebDAV check would answer only once the check's own limit (30 s) ended
  // it and closed its connection; one queued behind an engine or the bus,
  // never.
  for (const auto& [cmd, args] : short_calls) {
    const Json answer = client.command(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    EXPECT_EQ(webdav_server.still_open(), kWebdavCalls) << cmd;
  }
  // Each answered while every slow call still waited: a short command held up
  // behind a slow call would have come only after that call's own answer.
  EXPECT_EQ(client.answers_to_others(), std::vector<Json>{});
}

// None of the slow calls would end on its own before its limit (the WebDAV
// check's 30 s, BlueZ's 25 s, the engine never), and the wait for the exit is
// shorter: a program that waited for any of them would not end within it.
TEST_F(SlowPeersDeskTest, SigtermWithSlowCallsInFlightEndsTheProgramAtOnce) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  start_slow_calls();
  if (HasFatalFailure()) return;
  desk->signal(SIGTERM);
  // A program that waited for a slow call would still run: the engines never
  // end, the WebDAV checks end at their 30 s limit and the bus call at
  // D-Bus's 25 s, counted from when they were sent a moment ago.
  const std::optional<int> code = desk->wait_exit(20s);
  EXPECT_EQ(code, std::optional<int>(0)) << desk->err_text();
  // Every thread was joined before the end: none was left to count.
  EXPECT_EQ(desk->err_text().find("threads still running"), std::string::npos) << desk->err_text();
}

}  // namespace
}  // namespace kavro::shell::test
