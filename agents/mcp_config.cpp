// agents/mcp_config.cpp
#include "agents/mcp_config.h"

#include "base/json_decode.h"
#include "base/json_unique_keys.h"
#include "base/uuid.h"

namespace kavro::agents::desktop_mcp {
namespace {

// Every hyphen is removed, so a UUID in its usual 36-character text form becomes 32 characters.
std::string without_hyphens(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

// Shared by the array and object forms of parse_config. The members are decoded in order, and the
// first failing decode returns its error, so no partly filled Config is ever returned.
Result<Config> from_members(Json& enabled, Json& port, Json& token) {
  Config config;
  KAVRO_ASSIGN_OR_RETURN(config.enabled, decode_bool(enabled));
  KAVRO_ASSIGN_OR_RETURN(config.port, decode_port(port));
  KAVRO_ASSIGN_OR_RETURN(config.token, decode_string(token));
  return config;
}

}  // namespace

std::string fresh_token() {
  // Two 32-character pieces give the 64 characters of kTokenBytes.
  return without_hyphens(new_uuid_v4()) + without_hyphens(new_uuid_v4());
}

Config default_config() {
  Config config;
  // The enabled and port fields keep the struct defaults (off, kDefaultPort).
  config.token = fresh_token();
  return config;
}

OrderedJson to_json(const Config& config) {
  OrderedJson json = OrderedJson::object();
  json["enabled"] = config.enabled;
  json["port"] = config.port;
  json["token"] = config.token;
  return json;
}

std::string config_text(const Config& config) {
  // An indent of -1 gives compact output. The replace handler puts a replacement character for
  // invalid UTF-8 in the token instead of throwing.
  return to_json(config).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Config> parse_config(std::string_view text) {
  // A member that appears twice fails here, before any field is decoded.
  KAVRO_ASSIGN_OR_RETURN(Json json, parse_json_unique_keys(text));
  if (json.is_array()) {
    // In the array form, position alone decides the field: [enabled, port, token].
    if (json.size() != 3) return json_invalid_length(json.size(), "3 elements");
    return from_members(json[0], json[1], json[2]);
  }
  if (!json.is_object()) return json_type_error(json, "struct Config");
  // Each of the three members is required, and any others are ignored.
  for (const char* key : {"enabled", "port", "token"}) {
    if (!json.contains(key)) return json_missing_field(key);
  }
  return from_members(json["enabled"], json["port"], json["token"]);
}

}  // namespace kavro::agents::desktop_mcp
