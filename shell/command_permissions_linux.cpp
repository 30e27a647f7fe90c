// shell/command_permissions_linux.cpp
#include "shell/command_permissions_linux.h"

namespace kavro::shell {

Result<PermissionStatus> LinuxPermissionService::permission_status() {
  return FailedPrecondition("live_translation_permissions: not available in this build");
}

}  // namespace kavro::shell
