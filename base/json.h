// base/json.h
// JSON conventions. `Json` keeps object members sorted by key (byte order):
// records and maps use it. `OrderedJson` keeps insertion order: typed payloads
// and results whose member order is part of the contract use it.
// Strict decoding lives in base/json_decode.h.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kavro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The member `key` of `object`, or null when `object` is not an object or has
// no such member.
inline const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The string member `key` of `object`, or "" when it is missing or not a string.
inline std::string json_text(const Json& object, const char* key) {
  const Json* m = json_member(object, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace kavro
