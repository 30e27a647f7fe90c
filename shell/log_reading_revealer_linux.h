// shell/log_reading_revealer_linux.h
// Reveals a folder on a Linux desktop: the path is made canonical, then the
// file manager is asked over the session bus
// (org.freedesktop.FileManager1.ShowItems with the folder's file URI, which
// shows it selected in its parent). When no file manager answers there,
// `xdg-open <folder>` is started (an argument vector, never a shell line) and
// reaped on `reaper`; the folder then opens in the default file manager.
// Blocks for at most the D-Bus call's limit. Safe from any thread; `reaper`
// outlives the revealer's children.
#pragma once

#include <optional>
#include <string>

#include "framework/task_runner.h"
#include "shell/log_reading_revealer.h"

namespace kavro::shell {

class LinuxFolderRevealer final : public FolderRevealer {
 public:
  struct Options {
    std::optional<std::string> bus_address;  // the session bus when absent
    std::string xdg_open = "xdg-open";       // program name or path
  };
  explicit LinuxFolderRevealer(framework::TaskRunner& reaper) : LinuxFolderRevealer(reaper, {}) {}
  LinuxFolderRevealer(framework::TaskRunner& reaper, Options options)
      : reaper_(reaper), options_(std::move(options)) {}

  // Fails with the canonical path's error ("No such file or directory (os
  // error 2)"), or, when both ways fail, "cannot reveal <folder>: <D-Bus
  // error>; <xdg-open error>".
  Status reveal(const std::filesystem::path& folder) override;

 private:
  Status ask_file_manager(const std::string& uri) const;

  framework::TaskRunner& reaper_;
  const Options options_;
};

}  // namespace kavro::shell
