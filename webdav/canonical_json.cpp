// webdav/canonical_json.cpp
#include "webdav/canonical_json.h"

#include <cmath>

#include "base/hashing.h"
#include "store/json_text.h"

namespace kavro::webdav {
namespace {

// The store's string literal: the same escapes as the canonical form.
void write_string(std::string& out, const std::string& text) {
  out += store::json_string_literal(text);
}

// Appends the canonical text of `value` to `out`, recursing into members and elements. Each
// container writes a comma only before its second and later entries, so an object holding a:1 and
// b:[2,3] comes out as {"a":1,"b":[2,3]} with no spaces.
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Json keeps its members in byte order of their keys.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    // Signed and unsigned integers are kept apart so a value above INT64_MAX still prints its
    // exact digits.
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and the infinities have no JSON form, so they are written as null, like the default
      // case.
      out += std::isfinite(d) ? store::format_double(d) : "null";
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace

// Every hash of the sync is taken over this text, so any change to its output changes every hash.
std::string canonical_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Forwards to the shared hashing helper.
std::string sha256_hex(const std::string& bytes) { return kavro::sha256_hex(bytes); }

}  // namespace kavro::webdav
