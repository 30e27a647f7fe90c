// sonotap/program.cpp
#include "sonotap/program.h"

#include <unistd.h>

#include <cstdlib>

#include "base/file_io.h"
#include "sonotap/capture_control.h"
#include "sonotap/command_line.h"
#include "sonotap/desktop_sleep_inhibitor.h"
#include "sonotap/event_writer.h"
#include "sonotap/fake_permission_provider.h"
#include "sonotap/file_audio_input.h"
#include "sonotap/local_socket_writer.h"
#include "sonotap/logind_sleep_inhibitor.h"
#include "sonotap/main_loop.h"
#include "sonotap/pulse_audio_input.h"
#include "sonotap/pulse_permission_provider.h"
#include "sonotap/reprocess.h"
#include "sonotap/synthetic_audio_input.h"

namespace kavro::sonotap {
namespace {

constexpr std::chrono::seconds kMicrophoneRequestTimeout{60};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> non_empty_path(const char* name) {
  auto value = variable(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

// One free-text line on standard error, which kavro-desk keeps in its log.
void write_stderr_line(const std::string& line) {
  (void)write_all(STDERR_FILENO, "sonotap: " + line + "\n");
}

OrderedJson permission_status(PermissionProvider& permissions) {
  const PermissionStates states = permissions.states();
  OrderedJson e;
  e["event"] = "permissionStatus";
  e["microphone"] = permission_state_text(states.microphone);
  e["systemAudio"] = states.system_audio ? "granted" : "denied";
  return e;
}

int run_capture(const CommandLine& cl, int enhancement, const ProgramEnvironment& env,
                EventWriter& events) {
  const SourceSelection sources = read_sources(cl);
  std::unique_ptr<PermissionProvider> permissions = make_permission_provider(env);
  const PermissionStates states = permissions->states();
  if (sources.capture_mic && states.microphone != PermissionState::kGranted) {
    events.emit(error_event(kMicrophonePermissionMessage));
    return 4;
  }
  if (sources.capture_system && !states.system_audio) {
    events.emit(error_event(kSystemAudioPermissionMessage));
    return 4;
  }
  // sonotap has no window, so there is no activation policy to set.
  // Held from here to the finish (a failed start-up ends it with the process).
  // Taken in the background, not before the capture goes on: a bus that takes
  // the connection and never answers held up the start (no capture, no event
  // line, SIGTERM unheard) for as long as it stayed silent.
  // Standard error otherwise carries only the debug lines; this one line is
  // kept because without it a lock that could not be had would pass
  // unnoticed: the machine may suspend in the middle of the meeting, and
  // nothing in kavro-desk's log would say why the recording stopped.
  std::vector<std::unique_ptr<SleepInhibitor>> inhibitors;
  inhibitors.push_back(std::make_unique<LogindSleepInhibitor>());
  inhibitors.push_back(std::make_unique<DesktopSleepInhibitor>());
  SleepPrevention awake(std::move(inhibitors),
                        [](const std::string& line) { write_stderr_line(line); });
  awake.begin();
  const std::filesystem::path out = *cl.argument_value("--out");
  std::error_code ignored;
  std::filesystem::create_directories(out, ignored);  // a failure shows at the first track
  const std::string socket_path = *cl.argument_value("--socket");
  auto socket = LocalSocketWriter::connect(socket_path);
  if (!socket.ok()) {
    events.emit(error_event("audio IPC connect failed: " + socket.error()));
    return 3;
  }
  std::unique_ptr<AudioInput> input = make_audio_input(env);
  auto loop = MainLoop::create();
  if (!loop.ok()) {
    events.emit(error_event("音频采集启动失败：" + loop.error()));
    return 3;
  }
  const SystemClock clock;
  CaptureControl capture({sources, enhancement, out}, std::move(socket).value(), *input,
                         *permissions, awake, events, **loop, clock);
  if (Status created = capture.set_up(); !created.ok()) {
    events.emit(error_event("recording files unavailable: " + created.message()));
    return 3;
  }
  return capture.run();
}

}  // namespace

ProgramEnvironment ProgramEnvironment::from_process() {
  ProgramEnvironment env;
  if (auto input = variable("SONOTAP_INPUT"); input && !input->empty()) env.input = *input;
  env.mic_file = non_empty_path("SONOTAP_MIC_FILE");
  env.system_file = non_empty_path("SONOTAP_SYSTEM_FILE");
  env.fake_permissions = variable("SONOTAP_FAKE_PERMISSIONS");
  if (auto n = variable("SONOTAP_FAULT_START_FAILURES"))
    env.faults.start_failures = std::atoi(n->c_str());
  if (auto s = variable("SONOTAP_FAULT_STOP_AFTER_SECONDS")) {
    env.faults.stop_after_seconds = std::atof(s->c_str());
  }
  env.faults.device_file = non_empty_path("SONOTAP_FAULT_DEVICE_FILE");
  if (auto late = variable("SONOTAP_FAULT_LATE_SOURCE")) env.late_source = LateSource::parse(*late);
  return env;
}

std::unique_ptr<AudioInput> make_audio_input(const ProgramEnvironment& env) {
  std::unique_ptr<AudioInput> input;
  if (env.input == "file") {
    input = make_file_audio_input(env.mic_file, env.system_file);
  } else if (env.input == "synthetic") {
    input = make_synthetic_audio_input();
  } else {
    input = std::make_unique<PulseAudioInput>();
  }
  if (env.late_source) {
    input = std::make_unique<LateSourceAudioInput>(std::move(input), *env.late_source);
  }
  if (!env.faults.any()) return input;
  return std::make_unique<FaultInjectingAudioInput>(std::move(input), env.faults);
}

std::unique_ptr<PermissionProvider> make_permission_provider(const ProgramEnvironment& env) {
  if (env.fake_permissions) {
    // A malformed value denies both: a test that meant to grant sees it at once.
    auto fake = FakePermissionProvider::parse(*env.fake_permissions);
    return std::make_unique<FakePermissionProvider>(
        fake.value_or(FakePermissionProvider(PermissionState::kDenied, PermissionState::kDenied)));
  }
  if (env.input == "file" || env.input == "synthetic") {
    // These inputs need no audio server: their sources are always there.
    return std::make_unique<FakePermissionProvider>(PermissionState::kGranted,
                                                    PermissionState::kGranted);
  }
  return std::make_unique<PulsePermissionProvider>();
}

int run_program(const std::vector<std::string>& arguments, const ProgramEnvironment& env) {
  EventWriter events(STDOUT_FILENO);
  const CommandLine cl(arguments);
  const Mode mode = choose_mode(cl);
  if (mode != Mode::kCapture) unblock_control_signals();
  switch (mode) {
    case Mode::kPermissionStatus: {
      events.emit(permission_status(*make_permission_provider(env)));
      return 0;
    }
    case Mode::kRequestMicrophone: {
      auto permissions = make_permission_provider(env);
      permissions->request_microphone(kMicrophoneRequestTimeout);
      events.emit(permission_status(*permissions));
      return 0;
    }
    case Mode::kRequestSystemAudio: {
      auto permissions = make_permission_provider(env);
      const bool granted = permissions->request_system_audio();
      OrderedJson e = permission_status(*permissions);
      e["restartRequired"] = granted;
      events.emit(e);
      return 0;
    }
    case Mode::kUsageError:
      break;
    case Mode::kReprocess:
    case Mode::kCapture: {
      const int enhancement = enhancement_level(cl);
      if (mode == Mode::kReprocess) {
        return run_reprocess(*cl.argument_value("--process"), cl.has_flag("--aec"), enhancement,
                             events);
      }
      return run_capture(cl, enhancement, env, events);
    }
  }
  events.emit(error_event("missing --socket or --out"));
  return 2;
}

}  // namespace kavro::sonotap
