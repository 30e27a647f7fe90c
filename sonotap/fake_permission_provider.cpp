// sonotap/fake_permission_provider.cpp
#include "sonotap/fake_permission_provider.h"

namespace kavro::sonotap {
namespace {

std::optional<PermissionState> parse_state(std::string_view text) {
  if (text == "granted") return PermissionState::kGranted;
  if (text == "denied") return PermissionState::kDenied;
  if (text == "notDetermined") return PermissionState::kNotDetermined;
  return std::nullopt;
}

}  // namespace

std::optional<FakePermissionProvider> FakePermissionProvider::parse(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto mic = parse_state(text.substr(0, comma));
  auto system = parse_state(text.substr(comma + 1));
  if (!mic || !system) return std::nullopt;
  return FakePermissionProvider(*mic, *system);
}

}  // namespace kavro::sonotap
