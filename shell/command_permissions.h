// shell/command_permissions.h
// The privacy permissions the live-session commands report belong to the
// live subsystem (live/permissions.h); the dispatcher's services name them
// here. The test double is shell/command_permissions_fake.h.
#pragma once

#include "live/permissions.h"

namespace kavro::shell {

using live::PermissionService;
using live::PermissionStatus;

}  // namespace kavro::shell
