// sonotap/fake_permission_provider.h
// A permission provider with fixed states, chosen by the environment variable
// SONOTAP_FAKE_PERMISSIONS = "<microphone>,<systemAudio>", each "granted",
// "denied" or "notDetermined" (system audio knows no "notDetermined" and
// reports it as denied). Requests change nothing. Also the provider of the
// file and synthetic inputs, which grants both.
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "sonotap/permission_provider.h"

namespace kavro::sonotap {

class FakePermissionProvider final : public PermissionProvider {
 public:
  FakePermissionProvider(PermissionState microphone, PermissionState system_audio)
      : microphone_(microphone), system_audio_(system_audio) {}

  // Parses "<microphone>,<systemAudio>"; nothing when malformed.
  static std::optional<FakePermissionProvider> parse(std::string_view text);

  PermissionState microphone() override { return microphone_; }
  bool system_audio() override { return system_audio_ == PermissionState::kGranted; }
  void request_microphone(std::chrono::milliseconds) override {}
  bool request_system_audio() override { return system_audio(); }

 private:
  PermissionState microphone_;
  PermissionState system_audio_;
};

}  // namespace kavro::sonotap
