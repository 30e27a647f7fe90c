// base/json_decode.cpp
#include "base/json_decode.h"

#include <cstdio>
#include <limits>

namespace kavro {
namespace {

// A text as a quoted literal: quotes and backslashes escaped, control
// characters written as \n, \t, \r, \0 or \u{hex}; everything else unchanged.
std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Reads any JSON integer as a sign and magnitude; false for non-integers.
struct IntegerParts {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool integer_parts(const Json& value, IntegerParts& parts) {
  if (value.is_number_unsigned()) {
    parts = {false, value.get<uint64_t>()};
    return true;
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) {
      // Magnitude of the most negative value without overflow.
      parts = {true, static_cast<uint64_t>(-(v + 1)) + 1};
    } else {
      parts = {false, static_cast<uint64_t>(v)};
    }
    return true;
  }
  return false;
}

// An unsigned integer no greater than `max`; `expected` names the type.
Result<uint64_t> decode_unsigned(const Json& value, uint64_t max, std::string_view expected) {
  IntegerParts parts;
  if (!integer_parts(value, parts)) return json_type_error(value, expected);
  if (parts.negative || parts.magnitude > max) return json_value_error(value, expected);
  return parts.magnitude;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

Status json_type_error(const Json& value, std::string_view expected) {
  return InvalidArgument("invalid type: " + describe_json_value(value) + ", expected " +
                         std::string(expected));
}

Status json_value_error(const Json& value, std::string_view expected) {
  return InvalidArgument("invalid value: " + describe_json_value(value) + ", expected " +
                         std::string(expected));
}

Status json_missing_field(std::string_view field) {
  return InvalidArgument("missing field `" + std::string(field) + "`");
}

Status json_invalid_length(size_t length, std::string_view expected) {
  return InvalidArgument("invalid length " + std::to_string(length) + ", expected " +
                         std::string(expected));
}

Result<std::string> decode_string(const Json& value) {
  if (!value.is_string()) return json_type_error(value, "a string");
  return value.get<std::string>();
}

Result<bool> decode_bool(const Json& value) {
  if (!value.is_boolean()) return json_type_error(value, "a boolean");
  return value.get<bool>();
}

Result<int64_t> decode_i64(const Json& value) {
  IntegerParts parts;
  if (!integer_parts(value, parts)) return json_type_error(value, "i64");
  if (parts.negative) return value.get<int64_t>();
  if (parts.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return json_value_error(value, "i64");
  }
  return static_cast<int64_t>(parts.magnitude);
}

Result<uint16_t> decode_port(const Json& value) {
  Result<uint64_t> v = decode_unsigned(value, std::numeric_limits<uint16_t>::max(), "u16");
  if (!v.ok()) return v.status();
  return static_cast<uint16_t>(*v);
}

Result<uint64_t> decode_u64(const Json& value) {
  return decode_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint8_t> decode_u8(const Json& value) {
  Result<uint64_t> v = decode_unsigned(value, std::numeric_limits<uint8_t>::max(), "u8");
  if (!v.ok()) return v.status();
  return static_cast<uint8_t>(*v);
}

Result<double> decode_f64(const Json& value) {
  if (!value.is_number()) return json_type_error(value, "f64");
  return value.get<double>();
}

Json decode_value(Json&& value) { return std::move(value); }

Result<std::vector<uint8_t>> decode_bytes(const Json& value) {
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<uint8_t> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    Result<uint8_t> byte = decode_u8(item);
    if (!byte.ok()) return byte.status();
    out.push_back(*byte);
  }
  return out;
}

Result<Json> decode_object(Json&& value, std::string_view record) {
  if (!value.is_object()) return json_type_error(value, "struct " + std::string(record));
  return std::move(value);
}

}  // namespace kavro
