// shell/dispatcher.h
// The command dispatcher: the application's command handler. For a name in
// the command table it fills the command's parameters in declaration order
// from the call (the first one that cannot be filled answers the call with its
// rejection text), runs the body and answers; any other name is left to the
// framework ("Command <name> not found").
//
//   shell::CommandTable table;
//   KAVRO_RETURN_IF_ERROR(shell::install_dispatcher_bodies(table, services));
//   table.set_body("get_app_info", app_info_body);   // other bodies at start-up
//   framework::CommandHandler handler = shell::make_command_handler(app, states, table);
//
// Synchronous commands run on the calling thread (the event loop); asynchronous
// ones are posted to the application's asynchronous runtime and answer from
// their task, in completion order. The dispatcher holds no state and takes no
// lock; `app`, `states`, `table` and the services outlive the handler.
#pragma once

#include <chrono>

#include "base/status.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "framework/settings_opener.h"
#include "live/microphone_permission.h"
#include "shell/app_state.h"
#include "shell/command_permissions.h"
#include "shell/command_table.h"

namespace kavro::shell {

// Handles one call; true when the name is a command (the call is then
// answered exactly once), false otherwise (the call is not answered).
bool dispatch_command(framework::App& app, AppStates& states, const CommandTable& table,
                      framework::Invocation invocation);

framework::CommandHandler make_command_handler(framework::App& app, AppStates& states,
                                               const CommandTable& table);

// What the dispatcher's own bodies use.
struct DispatcherServices {
  PermissionService& permissions;
  framework::SettingsOpener& opener;
  // How long live_translation_permissions waits for its query before it
  // answers what the query still waits for (the event loop goes on
  // meanwhile): a capture program that hangs (an audio server that takes
  // the connection and never answers, a stalled disk) or a calendar service
  // that never answers would otherwise leave the page without an answer,
  // and nothing on screen to say why. The live commands that hold the event
  // loop while they ask take the same limit.
  std::chrono::milliseconds permission_limit = std::chrono::seconds(10);
  // The microphone request of the live commands; null: nothing to ask.
  live::mic_permission::AudioServerProbe* audio_server = nullptr;
};

// Plugs in the two live-session bodies that use only the platform services:
// live_translation_permissions and live_translation_open_privacy_pane (the
// other live bodies are install_live_bodies').
Status install_dispatcher_bodies(CommandTable& table, const DispatcherServices& services);

}  // namespace kavro::shell
