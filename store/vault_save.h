// store/vault_save.h
// Saving a new vault setting (command `vault_config_save`): the vault folder
// is created when the vault goes on, the user content is moved to the
// folders of the new setting, and only then is the setting written
// (crash-safely). If that write fails, the content is moved back, so the
// setting on disk always names where the content is. Runs on the caller's
// thread and may move gigabytes: the command runs it off the main thread.
#pragma once

#include <functional>

#include "base/app_paths.h"
#include "base/status.h"
#include "store/content_migration.h"
#include "store/vault_config.h"

namespace kavro::vault {

// Writes the setting file; write_vault_config unless a test wraps it.
using SettingWriter = std::function<Status(const AppPaths&, const VaultConfig&)>;

// `vault_config_save` {config} -> the setting exactly as given. Failures: the
// vault setting's messages ("Vault folder is not configured", ...), the
// relocation's (including its refusals while a live session runs or is being
// saved), I/O texts.
Result<VaultConfig> vault_config_save(const AppPaths& app, const VaultConfig& config,
                                      const store::SessionsInUseFn& sessions_in_use,
                                      const SettingWriter& write_setting = write_vault_config);

}  // namespace kavro::vault
