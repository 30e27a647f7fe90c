// agents/zozizizer_relay.h
// The ZoziZizer relay's stateless commands: one OpenAPI call under the fixed
// base address, one resource download from a checked address (as text or
// bytes, at most 32 MiB), and the save of bytes the page holds to a file it
// names. Each call builds its own HTTP client and keeps nothing; the token
// only travels in the Authorization header and is never logged. The calls
// block: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/zozizizer_config.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::agents::zozizizer {

// The argument `req` of zozizizer_openapi.
struct RelayRequest {
  std::string path;
  std::string method;
  std::optional<std::string> body;
  std::string access_token;
};

// An object (unknown members ignored) or an array in the order path, method,
// body, accessToken; the texts name the field and "struct
// ZoziZizerRelayRequest".
Result<RelayRequest> relay_request_from_json(const Json& value);
// The same reading, reduced to its verdict (the dispatcher's record check).
Status check_relay_request(const Json& value);

struct RelayResponse {
  uint16_t status = 0;
  std::string body;  // the response body as UTF-8, invalid sequences replaced
};
OrderedJson to_json(const RelayResponse& response);  // {"status","body"}

struct ResourceResponse {
  uint16_t status = 0;
  std::optional<std::string> body;            // text mode
  std::optional<std::vector<uint8_t>> bytes;  // binary mode
  std::optional<std::string> mime_type;
};
OrderedJson to_json(const ResourceResponse& response);  // {"status","body","bytes","mimeType"}

// Checks the path and the method, then relays the call; a non-2xx status
// is a result. Failures of the transfer carry the HTTP client's text.
Result<RelayResponse> openapi(const Config& config, const RelayRequest& request);

// True for an HTTP method token (RFC 9110 tchar, at least one).
bool is_method_token(std::string_view method);

Result<ResourceResponse> cloud_resource(const Config& config, std::string_view url,
                                        std::string_view token, bool binary);

// Writes through base/atomic_write: an existing file is replaced only once
// the new one is complete, and a link at the target is replaced, not
// followed. The parent folder must exist.
Status cloud_save_bytes(const Config& config, const std::vector<uint8_t>& bytes,
                        std::string_view path);

}  // namespace kavro::agents::zozizizer
