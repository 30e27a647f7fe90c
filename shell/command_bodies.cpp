// shell/command_bodies.cpp
#include "shell/command_bodies.h"

#include <memory>

#include "shell/app_state.h"
#include "shell/command_opener_linux.h"
#include "live/permissions.h"
#include "shell/commands_agents.h"
#include "shell/commands_live.h"
#include "shell/microphone_permission_pulse.h"
#include "shell/commands_attachment.h"
#include "shell/commands_audio.h"
#include "shell/commands_models.h"
#include "shell/commands_secrets.h"
#include "shell/commands_shell.h"
#include "shell/commands_shell_services.h"
#include "shell/commands_storage.h"
#include "shell/commands_store.h"
#include "shell/commands_webdav.h"
#include "base/log.h"

namespace kavro::shell {

Status install_command_bodies(CommandTable& table, const DispatcherServices& services) {
  KAVRO_RETURN_IF_ERROR(install_dispatcher_bodies(table, services));
  KAVRO_RETURN_IF_ERROR(install_shell_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_shell_service_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_store_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_secret_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_storage_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_audio_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_attachment_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_model_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_webdav_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_agent_bodies(table));
  KAVRO_RETURN_IF_ERROR(install_live_bodies(table, services));
  return check_bodies(table);
}

framework::CommandHandler make_desktop_command_handler(framework::App& app) {
  // Everything the handler needs lives as long as the handler itself.
  struct Wiring {
    explicit Wiring(framework::App& app) : permissions(app.paths()), opener(app.blocking_pool()) {}
    live::LinuxPermissionService permissions;
    XdgUrlOpener opener;
    mic_permission::PulseServerProbe audio_server;
    CommandTable table;
  };
  auto wiring = std::make_shared<Wiring>(app);
  Status installed = install_command_bodies(
      wiring->table, {wiring->permissions, wiring->opener, std::chrono::seconds(10), &wiring->audio_server});
  if (!installed.ok()) {
    logging::log_error(logging::kRootTarget, "Failed to install command bodies: " + installed.message());
  }
  // The handler is made before start-up registers the state objects, so it
  // finds them at the first call.
  return [wiring, &app](framework::Invocation inv) {
    AppStates* states = app.state<AppStates>();
    if (states == nullptr) return false;
    return dispatch_command(app, *states, wiring->table, std::move(inv));
  };
}

}  // namespace kavro::shell
