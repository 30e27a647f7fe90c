// shell/command_permissions_linux.h
// The Linux permission query. It will run the capture program with
// `--permission-status` (found by the companion-program lookup, started by the
// child-process runner, ended when the caller's limit passes) and read the
// last line of its output. Neither the runner nor the lookup is part of this
// build, so the query answers
// "live_translation_permissions: not available in this build".
// Stateless; safe from any thread.
#pragma once

#include "shell/command_permissions.h"

namespace kavro::shell {

class LinuxPermissionService final : public PermissionService {
 public:
  Result<PermissionStatus> permission_status() override;
};

}  // namespace kavro::shell
