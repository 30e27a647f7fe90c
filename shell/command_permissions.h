// shell/command_permissions.h
// The privacy permissions the live-session commands report, behind one
// interface: the Linux realisation (shell/command_permissions_linux.h) and a
// test double (shell/command_permissions_fake.h). permission_status() may
// block while the capture program answers; call it from the blocking pool.
// Implementations must be safe to call from any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/status.h"

namespace kavro::shell {

struct PermissionStatus {
  std::string microphone;    // "granted", "denied", "notDetermined", ...
  std::string system_audio;  // JSON "systemAudio"
  std::string calendar;
  bool system_audio_required = false;  // JSON "systemAudioRequired"
  bool restart_required = false;       // JSON "restartRequired"

  // {"microphone", "systemAudio", "calendar", "systemAudioRequired", "restartRequired"}.
  OrderedJson to_json() const;
  friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};

class PermissionService {
 public:
  virtual ~PermissionService() = default;
  // The current permissions, or the query's failure text.
  virtual Result<PermissionStatus> permission_status() = 0;
};

}  // namespace kavro::shell
