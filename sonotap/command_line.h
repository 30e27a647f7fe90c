// sonotap/command_line.h
// sonotap's command line: options in any order, flags matched as whole
// case-sensitive elements, an option's value taken from the element after its
// first occurrence. Chooses one of five modes and reads the capture settings.
//
//   CommandLine cl({argv, argv + argc});
//   switch (choose_mode(cl)) { case Mode::kCapture: ... }
//   int level = enhancement_level(cl);  SourceSelection s = read_sources(cl);
// Plain values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::sonotap {

enum class Mode {
  kPermissionStatus,    // --permission-status
  kRequestMicrophone,   // --request-microphone
  kRequestSystemAudio,  // --request-system-audio
  kReprocess,           // --process <folder>, an empty folder included
  kCapture,             // non-empty --socket and --out
  kUsageError,          // "missing --socket or --out", exit 2
};

class CommandLine {
 public:
  // The whole argument vector, the program path at index 0 included.
  explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  const std::vector<std::string>& arguments() const { return arguments_; }
  // True when some element equals `name` exactly.
  bool has_flag(std::string_view name) const;
  // The element after the first element equal to `name`, whatever it is;
  // nothing when `name` is absent or the last element.
  std::optional<std::string> argument_value(std::string_view name) const;

 private:
  std::vector<std::string> arguments_;
};

// The mode of a run; the first matching row of the mode table wins.
Mode choose_mode(const CommandLine& command_line);

// The noise-suppression level of --enhance: 1 or 2, every other value 0.
int enhancement_level(const CommandLine& command_line);
// The level of one --enhance value (a decimal integer with at most one sign).
int parse_enhancement_level(const std::optional<std::string>& value);

// The sources of a capture, from --sources, --aec and --mic-sck.
struct SourceSelection {
  std::string sources_mode = "both";  // the value of --sources, or "both"
  bool capture_mic = true;
  bool capture_system = true;
  bool dual_channel = true;         // both sources
  bool aec_enabled = false;         // dual-channel and --aec
  bool mic_via_core_audio = false;  // microphone captured and no --mic-sck
};
SourceSelection read_sources(const CommandLine& command_line);

}  // namespace kavro::sonotap
