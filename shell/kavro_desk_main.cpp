// shell/kavro_desk_main.cpp
// Entry point of the desktop program: hands the pieces that live elsewhere to
// the start-up and runs it.
#include "shell/startup.h"

int main(int argc, char** argv) {
  kavro::shell::StartupWiring wiring;
  wiring.setup_hook = [](kavro::framework::App&) {};  // the setup hook is plugged in here
  return kavro::shell::run(argc, argv, std::move(wiring));
}
