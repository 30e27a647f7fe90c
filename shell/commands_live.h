// shell/commands_live.h
// Plugs the live-session bodies (live/) into the command table. Their
// services are made at the first call, once start-up has registered the
// application state, and live as long as the table.
#pragma once

#include <memory>

#include "base/status.h"
#include "framework/app.h"
#include "live/live_services.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace kavro::shell {

// The services of the running program over `app` and its registered state.
std::unique_ptr<live::LiveServices> make_live_services(framework::App& app, AppStates& states,
                                                       const DispatcherServices& services);

// live_translation_start, _state, _pause, _resume, _set_mode, _stop,
// _request_permission and _audio_devices.
Status install_live_bodies(CommandTable& table, const DispatcherServices& services);

}  // namespace kavro::shell
