// sonotap/command_line.cpp
#include "sonotap/command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace kavro::sonotap {

// Reads the argument vector by exact element matching: has_flag and argument_value scan every
// element, the program path included, and choose_mode, parse_enhancement_level and read_sources
// build only on those two, holding no state.
bool CommandLine::has_flag(std::string_view name) const {
  return std::any_of(arguments_.begin(), arguments_.end(),
                     [&](const std::string& a) { return a == name; });
}

std::optional<std::string> CommandLine::argument_value(std::string_view name) const {
  auto it = std::find(arguments_.begin(), arguments_.end(), name);
  // Nothing when the name is absent or last; otherwise the next element even if it is an option,
  // so "--out --aec" gives "--aec".
  if (it == arguments_.end() || std::next(it) == arguments_.end()) return std::nullopt;
  return *std::next(it);
}

Mode choose_mode(const CommandLine& cl) {
  if (cl.has_flag("--permission-status")) return Mode::kPermissionStatus;
  if (cl.has_flag("--request-microphone")) return Mode::kRequestMicrophone;
  if (cl.has_flag("--request-system-audio")) return Mode::kRequestSystemAudio;
  // Any value, even an empty one, selects reprocessing ahead of capture.
  if (cl.argument_value("--process").has_value()) return Mode::kReprocess;
  const auto socket = cl.argument_value("--socket");
  const auto out = cl.argument_value("--out");
  // Both values must be present and non-empty, so "--socket" followed by "" is a usage error.
  if (socket && !socket->empty() && out && !out->empty()) return Mode::kCapture;
  return Mode::kUsageError;
}

int parse_enhancement_level(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view text = *value;
  bool negative = false;
  // One leading sign is removed; "+-2" leaves "-2", which then fails the digit check.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // A decimal number of the machine word; one that overflows gives 0.
  uint64_t magnitude = 0;
  // from_chars into uint64_t fails with an error on overflow, so twenty nines give 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (magnitude > limit || negative) return 0;
  // Only 1 and 2 survive: "+02" gives 2, while "3", "0" and any negative value give 0.
  return magnitude == 1 || magnitude == 2 ? static_cast<int>(magnitude) : 0;
}

int enhancement_level(const CommandLine& cl) {
  return parse_enhancement_level(cl.argument_value("--enhance"));
}

SourceSelection read_sources(const CommandLine& cl) {
  SourceSelection s;
  s.sources_mode = cl.argument_value("--sources").value_or("both");
  // Only the exact values "system" and "mic" drop a source; anything else, "Mic" or "" included,
  // captures both.
  s.capture_mic = s.sources_mode != "system";
  s.capture_system = s.sources_mode != "mic";
  s.dual_channel = s.capture_mic && s.capture_system;
  // --aec has no effect unless both sources are captured.
  s.aec_enabled = s.dual_channel && cl.has_flag("--aec");
  s.mic_via_core_audio = s.capture_mic && !cl.has_flag("--mic-sck");
  return s;
}

}  // namespace kavro::sonotap
