// shell/kavro_desk_main.cpp
// Entry point of the desktop program.
#include <cstdio>

#include "manifest/app_config.h"

int main() {
  std::printf("%s %s\n", kavro::manifest::kProductName, kavro::manifest::kVersion);
  return 0;
}
