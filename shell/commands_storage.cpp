// shell/commands_storage.cpp
#include "shell/commands_storage.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "shell/blocking_body.h"
#include "store/storage.h"
#include "store/storage_reveal_linux.h"

namespace kavro::shell {

Status install_storage_bodies(CommandTable& table, storage::FolderRevealer* revealer) {
  SubsystemBodies bodies = table.bodies_of(Subsystem::kStore);
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "storage_usage", on_blocking_pool([](CommandCall& call) -> Result<OrderedJson> {
        return storage::to_json(storage::storage_usage(call.app.paths()));
      })));
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "storage_clear", on_blocking_pool([](CommandCall& call) -> Result<OrderedJson> {
        LiveTranslationManager& live = call.states.live_translation();
        KAVRO_RETURN_IF_ERROR(storage::storage_clear(call.app.paths(), call.args.string("category"),
                                                     [&live] { return live.sessions_in_use(); }));
        return OrderedJson(nullptr);
      })));
  // The file manager is asked over D-Bus, or the folder handler launched: off the
  // main loop. A failure is logged as well as answered.
  KAVRO_RETURN_IF_ERROR(bodies.set_deferred_body(
      "storage_reveal", on_blocking_pool([revealer](CommandCall& call) -> Result<OrderedJson> {
        std::optional<storage::DesktopFolderRevealer> desktop;
        storage::FolderRevealer* shows = revealer;
        if (shows == nullptr) shows = &desktop.emplace(storage::DesktopRevealOptions{});
        const std::string category = call.args.string("category");
        Status shown = storage::storage_reveal(call.app.paths(), category, *shows);
        if (!shown.ok()) {
          // The message names the folder tried, which the category's id
          // alone would not.
          logging::log_warn(logging::kRootTarget,
                            "Failed to show a storage folder: " + shown.message());
          return shown;
        }
        return OrderedJson(nullptr);
      })));
  return Status::Ok();
}

}  // namespace kavro::shell
