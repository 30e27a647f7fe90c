// store/storage_reveal_linux.h
// Shows a folder selected in the file manager through the session bus
// (org.freedesktop.FileManager1.ShowItems, which Nautilus, Dolphin, Nemo,
// Thunar and others serve, started on demand by the bus). When no bus or no
// such service answers, runs `xdg-open <folder>` (an argument vector, never a
// shell) and leaves the wait for it to `reaper`, so nothing blocks on the
// file manager. Safe from any thread; `reaper` outlives the object.
#pragma once

#include <optional>
#include <string>

#include "framework/task_runner.h"
#include "store/storage_reveal.h"

namespace kavro::storage {

struct DesktopRevealOptions {
  // The bus to ask; the session bus ($DBUS_SESSION_BUS_ADDRESS) when unset.
  std::optional<std::string> bus_address;
  // The program run when the bus cannot help.
  std::string opener = "xdg-open";
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  DesktopFolderRevealer(framework::TaskRunner& reaper, DesktopRevealOptions options = {})
      : reaper_(reaper), options_(std::move(options)) {}

  // Fails only when neither way can start: "cannot start xdg-open: ...".
  Status reveal(const std::filesystem::path& folder) override;

 private:
  framework::TaskRunner& reaper_;
  const DesktopRevealOptions options_;
};

}  // namespace kavro::storage
