// shell/kavro_desk_main.cpp
// Entry point of the desktop program: hands the pieces that live elsewhere
// (the setup hook and its services) to the start-up and runs it.
#include <string>

#include "manifest/app_config.h"
#include "shell/logging.h"
#include "shell/setup_hook.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "shell/tray_icon.h"
#include "shell/window_material.h"

int main(int argc, char** argv) {
  namespace logging = kavro::logging;
  kavro::shell::StartupWiring wiring;
  wiring.setup_hook = [](kavro::framework::App& app) {
    kavro::shell::SetupServices services;
    services.setup_tray = [&app] {
      return kavro::shell::setup_tray(app, kavro::shell::default_window_icon(), {});
    };
    services.apply_main_window_effects = [&app] {
      return kavro::shell::apply_main_window_effects(app);
    };
    kavro::shell::run_setup_hook(app.paths(), services);
    logging::log_info(logging::kRootTarget, std::string(kavro::manifest::kProductName) + " " +
                                                kavro::manifest::kVersion + " starting");
  };
  return kavro::shell::run(argc, argv, std::move(wiring));
}
