// live/providers/providers_test_fixture.h
// What the vendor client tests share: a session in a temporary folder, a
// fake application that keeps the emitted events, and one connection task
// on fake time against a loopback peer, with waits on the page's events.
// Test-thread only; the task runs on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/live_events.h"
#include "live/providers/connection_task.h"
#include "testing/fake_app.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/fake_task_runner.h"
#include "testing/temp_dir.h"

namespace kavro::live {

using kavro::testing::eventually;

// The session id is fixed at "sid", and the session folder is the test's temporary folder.
inline std::shared_ptr<LiveSession> make_session(const std::filesystem::path& dir,
                                                 std::string source, std::string target) {
  SessionInit init;
  init.session_id = "sid";
  init.session_dir = dir;
  init.source_language = std::move(source);
  init.target_language = std::move(target);
  return std::make_shared<LiveSession>(std::move(init));
}

// One connection task at a time runs on threads_, against a fake clock and a task runner driven by
// that clock. Events the task emits collect in app_ for the helpers below.
class ProviderTaskTest : public ::testing::Test {
 protected:
  ProviderTaskTest() : app_(dir_.path()), runner_(clock_) {}
  // Stopping first ensures the task's thread has ended before the members it uses are destroyed.
  ~ProviderTaskTest() override { stop_task(); }

  // The task is aborted, then waited on for up to 20 seconds. Resetting task_ makes a second call
  // do nothing.
  void stop_task() {
    if (task_) {
      task_->abort();
      EXPECT_TRUE(task_->wait_ended(std::chrono::seconds(20)));
      task_.reset();
    }
  }
  // The descriptor is always a microphone connection. Each call builds a fresh session and command
  // channel and passes the protocol to the task.
  void start(std::unique_ptr<LiveProtocol> protocol, const std::string& url,
             const std::string& source, const std::string& target, uint64_t time_base_ms = 0) {
    session_ = make_session(dir_.path(), source, target);
    ConnectionDescriptor d;
    d.source = AudioSource::kMic;
    d.url = url;
    channel_ = std::make_shared<CommandChannel>();
    ConnectionDeps deps{app_, clock_, runner_, threads_, {}};
    task_ = start_connection_task(
        deps, TaskStart{d, session_, channel_, std::move(protocol), 1, time_base_ms});
  }
  // Keeps the live events whose payload "type" matches, in emission order. A payload without a
  // type is read as an empty string.
  std::vector<Json> live_events(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == kLiveEvent && payload.value("type", "") == type) out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const Json& e : live_events("streamState")) out.push_back(e["state"].get<std::string>());
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const Json& e : live_events("error")) out.push_back(e["message"].get<std::string>());
    return out;
  }
  // Polls the emitted stream states until the given state has appeared at least n times.
  bool wait_state_count(const std::string& state, size_t n) {
    return eventually([&] {
      auto s = states();
      return static_cast<size_t>(std::count(s.begin(), s.end(), state)) >= n;
    });
  }
  // Sends one audio command of the given size, with every byte set to fill.
  void audio(size_t bytes, uint8_t fill = 0) {
    channel_->send(WsCommand{WsCommand::Kind::kAudio, std::vector<uint8_t>(bytes, fill)});
  }
  void voice_end_now() { channel_->send(WsCommand{WsCommand::Kind::kVoiceEnd, {}}); }

  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  testing::FakeTaskRunner runner_;
  std::shared_ptr<LiveSession> session_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<ConnectionTask> task_;
  ThreadGroup threads_;  // last: joins the task's thread before the rest goes
};

}  // namespace kavro::live
