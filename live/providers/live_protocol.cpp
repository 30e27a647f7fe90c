// live/providers/live_protocol.cpp
#include "live/providers/live_protocol.h"

#include <strings.h>

namespace kavro::live {

// Strings are returned as they are and numbers as their JSON text (42 as "42", 1.5 as "1.5");
// other kinds, missing keys and non-objects give none.
std::optional<std::string> value_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Only plain decimal digits with an optional leading "+" are accepted; "-1", "1.5" and "1e3" read
// as 0, the same as an absent key.
uint64_t value_u64(const Json& object, std::string_view key) {
  std::optional<std::string> text = value_string(object, key);
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Returns 0 instead of wrapping, so 18446744073709551616 reads as 0.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

namespace {

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= '0' && b <= '9') continue;
    // Setting bit 0x20 folds ASCII capitals onto lower case, so one range check covers both cases.
    if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

// A bad name, or a value holding a control byte other than tab or holding DEL, is dropped without
// adding anything. A name already present in any letter case gets its value replaced in place,
// keeping the old spelling and position.
void attach_header(HeaderList& headers, std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) return;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return;
  }
  for (auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace kavro::live
