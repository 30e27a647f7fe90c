// testing/pulse_server.h
// A private PulseAudio server for one test: its own runtime, state and home
// folders inside a TempDir, a native socket with anonymous access, and the
// modules the test asks for (null sinks, remapped sources). Like users'
// servers it hands audio to its clients through shared memory (memfd), so a
// fragment costs a client one message on a shared ring rather than a
// descriptor and a payload on the socket. Clients reach it through
// client_env() (PULSE_SERVER and friends); pactl and paplay run with that
// environment. The server runs in a session of its own, so that nothing sent
// to the tests' process group (job control's SIGCONT) reaches it. The server
// is killed with the object.
//
//   KAVRO_REQUIRE_PULSE();   // skips, or fails under CI=true, without the tools
//   auto pulse = PulseServer::start({"module-null-sink sink_name=speakers"});
//   pulse->pactl({"set-default-source", "mic"});
// Used by one test thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::testing {

class PulseServer {
 public:
  // Starts the server with these modules (each "name arguments") and waits
  // until it answers.
  static Result<std::unique_ptr<PulseServer>> start(const std::vector<std::string>& modules);
  ~PulseServer();

  // PULSE_SERVER, PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR, HOME and PULSE_STATE_PATH.
  const std::map<std::string, std::string>& client_env() const { return env_; }
  // Runs pactl with the arguments; fails on a non-zero exit with its stderr.
  Result<std::string> pactl(const std::vector<std::string>& arguments);
  // Plays a WAV file on a sink, in the background; `extra` goes before the
  // file (such as "--property=application.id=org.example.app").
  Result<ChildProcess> paplay(const std::string& sink, const std::string& file,
                              const std::vector<std::string>& extra = {});
  const std::string& log() const { return log_; }
  // The server's process.
  pid_t pid() const;

 private:
  PulseServer() = default;

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string log_;
};

}  // namespace kavro::testing

// In a test body: the programs PulseServer runs (testing/require_tools.h).
#define KAVRO_REQUIRE_PULSE() KAVRO_REQUIRE_PROGRAMS("setsid", "pulseaudio", "pactl", "paplay")
