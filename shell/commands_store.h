// shell/commands_store.h
// Plugs the local data store's command bodies into the command table.
// Called once at start-up, before the first command arrives.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// vault_config_get, vault_default_path.
Status install_store_bodies(CommandTable& table);

}  // namespace kavro::shell
