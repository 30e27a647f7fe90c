// live/requests.h
// The page's requests to start, resume and re-language a live session, the
// session-id rule every folder-addressing command shares, and the two rules
// that shape the capture program's command line. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "live/live_types.h"

namespace kavro::live {

struct StartRequest {
  std::string session_id;  // JSON "sessionId"
  std::string title;
  std::string source_language;
  std::string target_language;
  uint32_t epoch = 0;
  std::vector<ConnectionDescriptor> connections;
  std::vector<std::string> audio_sources;
  std::optional<std::string> mic_device_id;     // accepted, not used
  std::optional<std::string> system_device_id;  // accepted, not used
  bool dual_channel = true;
  bool voice_enhancement = false;

  // True when audioSources is empty or holds "mic".
  bool wants_mic() const;
  // "mic", "system" or "both" (see sources_argument()).
  std::string sources_argument() const;
};

struct ResumeRequest {
  std::string session_id;
  uint32_t epoch = 0;
  std::vector<ConnectionDescriptor> connections;
};

struct SetModeRequest {
  std::string session_id;
  std::string source_language;
  std::string target_language;
  uint32_t epoch = 0;
  std::vector<ConnectionDescriptor> connections;
};

// Each from an object with camelCase keys (unknown keys ignored) or an array
// of the values in declaration order; the decoder's text on a mismatch.
Result<StartRequest> decode_start_request(const Json& value);
Result<ResumeRequest> decode_resume_request(const Json& value);
Result<SetModeRequest> decode_set_mode_request(const Json& value);

// 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-', and neither "."
// nor ".." ("..." and longer runs of dots are ordinary names).
bool valid_session_id(std::string_view id);

// Text that is not empty after trimming white space.
bool non_blank(std::string_view text);

// The --sources word for an audioSources list: [] -> "mic"; with "system":
// "both" when "mic" is there too, else "system"; without "system": "mic" when
// "mic" is there, else "both". Exact, case-sensitive comparisons.
std::string sources_argument(const std::vector<std::string>& audio_sources);

// False only when `kavro_aec` (the KAVRO_AEC variable) is exactly "0".
bool aec_enabled(const std::optional<std::string>& kavro_aec);
// The same for the process environment.
bool aec_enabled();

}  // namespace kavro::live
