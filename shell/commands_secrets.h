// shell/commands_secrets.h
// Plugs the front-end's secret commands into the command table:
// secure_get_secret, secure_set_secret, secure_delete_secret and
// secure_update_vault_entry. They reach the one secret store of the process,
// which start-up registers as application state (shell/store_services.h);
// before that they fail as the store would when it cannot be reached.
// The bodies run on the blocking pool: a keyring prompt may wait for the user
// (up to the store's time limit) while every other command keeps answering.
// Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "shell/store_services.h"

namespace kavro::shell {

// `store` outlives the table; its secret store may arrive after the install.
Status install_secret_bodies(CommandTable& table, const StoreServices& store);

}  // namespace kavro::shell
