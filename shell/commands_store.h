// shell/commands_store.h
// Plugs the vault's command bodies into the command table: the vault setting
// (vault_config_get, vault_default_path, vault_config_save) and the notes
// kept as Markdown in the vault (vault_write_note, vault_write_notes,
// vault_read_note, vault_remove_note). Saving the setting moves the user's
// content, so it runs on the blocking pool; the batch of notes runs on the
// asynchronous runtime and reports its progress with "vault-sync-progress".
// Called once at start-up, before the first command arrives.
#pragma once

#include "base/clock.h"
#include "base/status.h"
#include "shell/command_table.h"

namespace kavro::shell {

// `clock` stamps the notes index and outlives the table.
Status install_store_bodies(CommandTable& table, const Clock& clock);

}  // namespace kavro::shell
