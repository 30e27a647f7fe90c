// shell/commands_secrets.cpp
#include "shell/commands_secrets.h"

#include <optional>
#include <string>

#include "shell/blocking_body.h"
#include "store/secrets.h"

namespace kavro::shell {
// Each body looks up the secret store on every call, so a store registered after this install is
// used, and calls made before registration fail at `require_secret_store`. All four run on the
// blocking pool.
Status install_secret_bodies(CommandTable& table, const StoreServices& services) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kStore);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "secure_get_secret", on_blocking_pool([&services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, services.require_secret_store());
        KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> secret,
                               secrets::secure_get_secret(*store, call.args.string("account")));
        // A missing secret answers null rather than an error.
        return secret ? OrderedJson(*secret) : OrderedJson(nullptr);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "secure_set_secret", on_blocking_pool([&services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, services.require_secret_store());
        KAVRO_RETURN_IF_ERROR(secrets::secure_set_secret(*store, call.args.string("account"),
                                                         call.args.string("value")));
        return OrderedJson(nullptr);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "secure_delete_secret",
      on_blocking_pool([&services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, services.require_secret_store());
        KAVRO_RETURN_IF_ERROR(secrets::secure_delete_secret(*store, call.args.string("account")));
        return OrderedJson(nullptr);
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "secure_update_vault_entry",
      on_blocking_pool([&services](CommandCall& call) -> Result<OrderedJson> {
        KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, services.require_secret_store());
        // A missing `value` is passed on as nullopt. The string_view points into `value`, which
        // lives until the update returns.
        const std::optional<std::string> value = call.args.optional_string("value");
        KAVRO_RETURN_IF_ERROR(secrets::secure_update_vault_entry(
            *store, call.args.string("account"),
            value ? std::optional<std::string_view>(*value) : std::nullopt));
        return OrderedJson(nullptr);
      })));
  return Status::Ok();
}

}  // namespace kavro::shell
