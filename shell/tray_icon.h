// shell/tray_icon.h
// The program's default window icon, 32 x 32 RGBA, drawn once in code (a
// rounded blue square with three white level bars). The tray shows it in full
// colour. Pure; any thread.
#pragma once

#include "framework/tray.h"

namespace kavro::shell {

framework::TrayImage default_window_icon();

}  // namespace kavro::shell
