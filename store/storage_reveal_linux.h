// store/storage_reveal_linux.h
// Reveals a folder on a Linux desktop: the path is made canonical, then the
// file manager is asked over the session bus
// (org.freedesktop.FileManager1.ShowItems with the folder's file URI, which
// Nautilus, Dolphin, Nemo, Thunar and others serve, started on demand by the
// bus; the folder shows selected in its parent). When no bus or no such
// service answers, `xdg-open <folder>` is started (an argument vector, never
// a shell line); its failure is the revealer's, and when it is still running
// after a few seconds it is reaped on `reaper`, so nothing waits for the file
// manager. Blocks for at most the D-Bus call's limit and that wait: call it
// off the main loop. Safe from any thread; `reaper` outlives the revealer's
// children.
#pragma once

#include <chrono>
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
  // How long the opener may take to say that it cannot open the folder.
  std::chrono::milliseconds opener_answer_time{3000};
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  DesktopFolderRevealer(TaskRunner& reaper, DesktopRevealOptions options = {})
      : reaper_(reaper), options_(std::move(options)) {}

  // Fails with the canonical path's error ("No such file or directory (os
  // error 2)"), or, when both ways fail, "cannot reveal <folder>: <D-Bus
  // error>; cannot start xdg-open: <error>" or "...; xdg-open exited with
  // code 3: <the end of its error output>".
  Status reveal(const std::filesystem::path& folder) override;

 private:
  Status ask_file_manager(const std::string& uri) const;

  TaskRunner& reaper_;
  const DesktopRevealOptions options_;
};

}  // namespace kavro::storage
