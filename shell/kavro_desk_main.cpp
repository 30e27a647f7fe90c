// shell/kavro_desk_main.cpp
// Entry point of the desktop program. For now it runs the setup hook (logging
// and the start-up repairs), writes its first log line and exits; the window
// start-up takes its place later.
#include <string>

#include "base/app_paths.h"
#include "manifest/app_config.h"
#include "shell/logging.h"
#include "shell/setup_hook.h"

int main() {
  const kavro::shell::SetupServices services;
  kavro::shell::run_setup_hook(kavro::AppPaths::from_environment(), services);
  kavro::logging::log_info(
      kavro::logging::kRootTarget,
      std::string(kavro::manifest::kProductName) + " " + kavro::manifest::kVersion + " starting");
  return 0;
}
