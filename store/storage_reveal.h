// store/storage_reveal.h
// Showing a folder in the desktop's file manager, behind one interface: the
// Linux realisation asks org.freedesktop.FileManager1 over D-Bus and falls
// back to the desktop's handler for folders through GIO
// (store/storage_reveal_linux.h); the test double records
// (store/storage_reveal_fake.h). Implementations are safe from any thread.
#pragma once

#include <filesystem>

#include "base/status.h"

namespace kavro::storage {

class FolderRevealer {
 public:
  virtual ~FolderRevealer() = default;
  // Shows `folder`: its parent opened with the folder selected where the file
  // manager can, else the folder. Fails with the reason when it cannot.
  virtual Status reveal(const std::filesystem::path& folder) = 0;
};

}  // namespace kavro::storage
