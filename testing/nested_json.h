// testing/nested_json.h
// Deeply nested JSON texts for the tests of the nesting limit.
#pragma once

#include <cstddef>
#include <string>

namespace kavro::testing {

// `levels` (at least 1) nested arrays "[[[]]]" or objects {"a":{"a":{}}}.
inline std::string nested_json(size_t levels, bool objects) {
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string text;
  text.reserve(levels * 6);
  for (size_t i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

}  // namespace kavro::testing
