// sonotap/sonotap_main.cpp
// Entry point of the capture program. The control signals are blocked before
// anything else, so that no thread started later can take them from the
// main loop's signalfd.
#include "sonotap/main_loop.h"
#include "sonotap/program.h"

int main(int argc, char** argv) {
  kavro::sonotap::block_control_signals();
  return kavro::sonotap::run_program(std::vector<std::string>(argv, argv + argc),
                                     kavro::sonotap::ProgramEnvironment::from_process());
}
