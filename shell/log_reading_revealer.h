// shell/log_reading_revealer.h
// Shows a folder in the desktop's file manager, selected in a window of its
// parent folder. The Linux realisation asks org.freedesktop.FileManager1 over
// D-Bus and falls back to `xdg-open` (shell/log_reading_revealer_linux.h);
// the test double records (shell/log_reading_revealer_fake.h).
// Implementations are safe from any thread.
#pragma once

#include <filesystem>

#include "base/status.h"

namespace kavro::shell {

class FolderRevealer {
 public:
  virtual ~FolderRevealer() = default;
  // Fails with the reason when the folder cannot be shown.
  virtual Status reveal(const std::filesystem::path& folder) = 0;
};

}  // namespace kavro::shell
