// sonotap/program.h
// The entry of the capture program: reads the command line, chooses the mode
// and runs it; the one-shot permission modes are answered here, capture
// start-up checks its permissions (exit 4), connects the frame socket and
// creates the track files (exit 3) before capture control takes over.
// The environment chooses the input and its fixtures:
//   SONOTAP_INPUT = pulse (default) | file | synthetic
//   SONOTAP_MIC_FILE, SONOTAP_SYSTEM_FILE: the file input's WAV files
//   SONOTAP_FAKE_PERMISSIONS = <microphone>,<systemAudio>
//   SONOTAP_FAULT_*: test faults (fault_injecting_audio_input.h,
//   late_source_audio_input.h)
//
//   int main(int argc, char** argv) {
//     block_control_signals();
//     return run_program({argv, argv + argc}, ProgramEnvironment::from_process());
//   }
// Runs on the main thread; call it before any other thread starts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sonotap/audio_input.h"
#include "sonotap/fault_injecting_audio_input.h"
#include "sonotap/late_source_audio_input.h"
#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

struct ProgramEnvironment {
  std::string input = "pulse";
  std::optional<std::filesystem::path> mic_file;
  std::optional<std::filesystem::path> system_file;
  std::optional<std::string> fake_permissions;
  InputFaults faults;
  std::optional<LateSource> late_source;

  // Reads the variables of this process's environment.
  static ProgramEnvironment from_process();
};

std::unique_ptr<AudioInput> make_audio_input(const ProgramEnvironment& env);
std::unique_ptr<PermissionProvider> make_permission_provider(const ProgramEnvironment& env);

// Runs the mode of `arguments` (argv, the program path included); returns the
// exit code.
int run_program(const std::vector<std::string>& arguments, const ProgramEnvironment& env);

}  // namespace kavro::sonotap
