// base/json_decode.h
// Strict decoding of JSON values into typed arguments, with the readable
// mismatch texts the page sees:
//
//   Result<uint16_t> port = decode_port(Json(70000));
//   // port.error() == "invalid value: integer `70000`, expected u16"
//   Result<bool> flag = decode_bool(Json("true"));
//   // flag.error() == "invalid type: string \"true\", expected a boolean"
//
// Integers take no fraction (3.5 and 3.0 are refused), numbers accept integers,
// `null` is refused by every decoder except decode_value and decode_optional.
// Pure functions; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace kavro {

// How a JSON value reads in a mismatch text: "string \"x\"", "integer `5`",
// "floating point `3.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const Json& value);

// "invalid type: <described value>, expected <expected>".
Status json_type_error(const Json& value, std::string_view expected);
// "invalid value: <described value>, expected <expected>".
Status json_value_error(const Json& value, std::string_view expected);
// "missing field `<field>`".
Status json_missing_field(std::string_view field);
// "invalid length <n>, expected <expected>".
Status json_invalid_length(size_t length, std::string_view expected);

Result<std::string> decode_string(const Json& value);
Result<bool> decode_bool(const Json& value);
Result<int64_t> decode_i64(const Json& value);    // signed 64-bit integer
Result<uint16_t> decode_port(const Json& value);  // 0..65535
Result<uint64_t> decode_u64(const Json& value);   // count: 0 or more
Result<uint8_t> decode_u8(const Json& value);     // byte: 0..255
Result<double> decode_f64(const Json& value);     // any number
// Any JSON value, `null` included, moved out of `value`.
Json decode_value(Json&& value);
// A JSON array of integers 0..255.
Result<std::vector<uint8_t>> decode_bytes(const Json& value);
// A JSON object, moved out of `value`; anything else is refused as
// "invalid type: ..., expected struct <record>".
Result<Json> decode_object(Json&& value, std::string_view record);

// A JSON array whose every element decodes with `element` (a callable taking
// Json&& and answering Result<T>); the first failing element's text is the
// failure.
template <typename T, typename Decode>
Result<std::vector<T>> decode_array(Json&& value, Decode element) {
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (Json& item : value) {
    Result<T> decoded = element(std::move(item));
    if (!decoded.ok()) return decoded.status();
    out.push_back(std::move(decoded).value());
  }
  return out;
}

// An optional value: a missing member (nullptr) or `null` is absent; anything
// else must decode with `decode` (a callable taking Json&& and answering
// Result<T>).
template <typename T, typename Decode>
Result<std::optional<T>> decode_optional(Json* member, Decode decode) {
  if (member == nullptr || member->is_null()) return std::optional<T>();
  Result<T> decoded = decode(std::move(*member));
  if (!decoded.ok()) return decoded.status();
  return std::optional<T>(std::move(decoded).value());
}

}  // namespace kavro
