// store/storage_reveal_linux.h
// Reveals a folder on a Linux desktop: the path is made canonical, then the
// file manager is asked over the session bus
// (org.freedesktop.FileManager1.ShowItems with the folder's file URI, which
// Nautilus, Dolphin, Nemo, Thunar and others serve, started on demand by the
// bus; the folder shows selected in its parent). When no bus or no such
// service answers, `xdg-open <folder>` is started (an argument vector, never
// a shell line) and reaped on `reaper`, so nothing waits for the file
// manager. Blocks for at most the D-Bus call's limit. Safe from any thread;
// `reaper` outlives the revealer's children.
#pragma once

#include <optional>
#include <string>

#include "base/task_runner.h"
#include "store/storage_reveal.h"

namespace kavro::storage {

struct DesktopRevealOptions {
  // The bus to ask; the session bus ($DBUS_SESSION_BUS_ADDRESS) when unset.
  std::optional<std::string> bus_address;
  // The program run when the bus cannot help (name or path).
  std::string opener = "xdg-open";
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  DesktopFolderRevealer(TaskRunner& reaper, DesktopRevealOptions options = {})
      : reaper_(reaper), options_(std::move(options)) {}

  // Fails with the canonical path's error ("No such file or directory (os
  // error 2)"), or, when both ways fail, "cannot reveal <folder>: <D-Bus
  // error>; cannot start xdg-open: <error>".
  Status reveal(const std::filesystem::path& folder) override;

 private:
  Status ask_file_manager(const std::string& uri) const;

  TaskRunner& reaper_;
  const DesktopRevealOptions options_;
};

}  // namespace kavro::storage
