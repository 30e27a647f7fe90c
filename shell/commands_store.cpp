// shell/commands_store.cpp
#include "shell/commands_store.h"

#include "store/vault_config.h"

namespace kavro::shell {

Status install_store_bodies(CommandTable& table) {
  KAVRO_RETURN_IF_ERROR(table.set_body("vault_config_get", [](CommandCall& call) {
    return Result<OrderedJson>(vault::vault_config_get(call.app.paths()));
  }));
  KAVRO_RETURN_IF_ERROR(
      table.set_body("vault_default_path", [](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(std::string path, vault::vault_default_path(call.app.paths()));
        return OrderedJson(path);
      }));
  return Status::Ok();
}

}  // namespace kavro::shell
