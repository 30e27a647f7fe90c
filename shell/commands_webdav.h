// shell/commands_webdav.h
// Plugs the WebDAV sync's command bodies into the command table: the three
// settings commands run on the main loop; the connection test, the sync and
// the note push talk to the server and run on the blocking pool. The sync
// takes AppState's WebDAV busy flag. Called once at start-up, before the
// first command arrives. The bodies read the secret store and the clock
// from the program's services, which outlive the table.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/services.h"

namespace kavro::shell {

Status install_webdav_bodies(CommandTable& table, Services& services);

}  // namespace kavro::shell
