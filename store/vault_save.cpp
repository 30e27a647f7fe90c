// store/vault_save.cpp
#include "store/vault_save.h"

#include "base/os_error.h"

namespace kavro::vault {
namespace fs = std::filesystem;

Result<VaultConfig> vault_config_save(const AppPaths& app, const VaultConfig& config,
                                      const store::SessionsInUseFn& sessions_in_use,
                                      const SettingWriter& write_setting) {
  KAVRO_ASSIGN_OR_RETURN(VaultConfig previous, load_vault_config(app));
  if (config.enabled) {
    KAVRO_ASSIGN_OR_RETURN(fs::path root, vault_root(config));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return os_error(ec);
  }
  KAVRO_RETURN_IF_ERROR(
      content_migration::relocate_user_content(app, previous, config, sessions_in_use));
  Status written = write_setting(app, config);
  if (!written.ok()) {
    // The file still names the previous folders: the content goes back there.
    Status back = content_migration::relocate_user_content(app, config, previous, nullptr);
    if (!back.ok()) return Status(written.code(), written.message() + "；" + back.message());
    return written;
  }
  return config;
}

}  // namespace kavro::vault
