// framework/settings_opener.h
// Opens the desktop's settings for a permission kind (the sound settings for
// "microphone", "screen" and anything else, the calendar program for
// "calendar"), behind one interface: the Linux
// realisation finds a settings program through GIO by desktop ID
// (framework/settings_opener_desktop.h), the test double records
// (framework/settings_opener_fake.h). open_settings() never waits for the program
// it starts; it fails, with the reason in words, when nothing was opened.
// Implementations must be safe to call from any thread.
#pragma once

#include <string_view>

#include "base/status.h"

namespace kavro::framework {

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  virtual Status open_settings(std::string_view kind) = 0;
};

}  // namespace kavro::framework
