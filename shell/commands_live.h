// shell/commands_live.h
// Plugs the live-session bodies (live/) into the command table. Their
// services are made once, when the App exists, from the program's services
// (clock, session slot) and the platform's; the bodies share them and keep
// them as long as the table; the program's services outlive it.
#pragma once

#include <memory>

#include "base/status.h"
#include "framework/app.h"
#include "live/live_services.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"
#include "shell/services.h"

namespace kavro::shell {

// The live-session services of the running program over `app`.
std::shared_ptr<live::LiveServices> make_live_services(framework::App& app, Services& services,
                                                       const DispatcherServices& platform);

// live_translation_start, _state, _pause, _resume, _set_mode, _stop,
// _request_permission, _audio_devices and _update_tray.
Status install_live_bodies(CommandTable& table, Services& services,
                           const DispatcherServices& platform,
                           std::shared_ptr<live::LiveServices> live);

}  // namespace kavro::shell
