// live/providers/tencent_asr.h
// Tencent Cloud real-time speech recognition: the credentials taken from a
// descriptor's extra values, the signed connection address (HMAC-SHA1 over
// host, path and sorted query), and the JSON result frames. Pure functions
// and value types; the secret key never leaves this module except as the
// signature it makes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::live::tencent_asr {

inline constexpr uint64_t kSignatureLifetimeSeconds = 21600;

struct TencentCredentials {
  std::string secret_id;
  std::string secret_key;
  std::string engine_type;  // may be empty

  // "secretId", "secretKey" and "engineType", trimmed; fails when the id or
  // the key is empty.
  static Result<TencentCredentials> from_extra(const std::map<std::string, std::string>& extra);
};

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);

// The signed address: `url` as given, then the sorted parameters for the
// time `now_seconds` and the 32-hex `voice_id`, then the signature. Refuses
// an address that carries a query of its own.
Result<std::string> build_signed_url(std::string_view url, const TencentCredentials& credentials,
                                     uint64_t now_seconds, std::string_view voice_id);

// The string the signature covers, for the same inputs (for tests and the
// signature itself).
Result<std::string> string_to_sign(std::string_view url, const TencentCredentials& credentials,
                                   uint64_t now_seconds, std::string_view voice_id);

struct AsrResult {
  int32_t slice_type = 0;
  int32_t index = 0;
  std::string voice_text_str;
  int64_t start_time = 0;
  int64_t end_time = 0;
};

struct AsrResponse {
  int32_t code = 0;
  std::string message;
  std::string message_id;
  int32_t final = 0;
  std::optional<AsrResult> result;
};

// One result frame; fails for anything that is not a JSON object of that
// shape (a key of another type, null included, except a null "result").
Result<AsrResponse> parse_response(std::string_view text);

}  // namespace kavro::live::tencent_asr
