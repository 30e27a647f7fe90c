// shell/commands_note_sync.h
// Plugs the cloud note sync bodies (notes/cloud/) into the command table:
// bind, unbind and status of the account, the sync pass, and the signed
// object-storage upload of a recording with its size. The pass and the
// upload run on the blocking pool. KAVRO_CA_FILE, read once here, names a
// PEM file of certificate authorities trusted instead of the system's for
// both. Called once at start-up; `services` outlives the table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_note_sync_bodies(CommandTable& table, Services& services);

}  // namespace kavro::shell
