// store/storage_reveal_linux.h
// Reveals a folder on a Linux desktop: the path is made canonical, then the
// file manager is asked over the session bus
// (org.freedesktop.FileManager1.ShowItems with the folder's file URI, which
// Nautilus, Dolphin, Nemo, Thunar and others serve, started on demand by the
// bus; the folder shows selected in its parent). When no bus or no such
// service is there, the desktop's default handler for folders is launched
// through GIO (g_app_info_launch_default_for_uri), which says at once when
// there is no handler or the handler cannot be started. A file manager that
// does not answer within the call's limit fails the reveal: "no answer yet"
// is never taken for success. Blocks for at most that limit: call it off the
// main loop. Safe from any thread; no state of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "store/storage_reveal.h"

namespace kavro::storage {

struct DesktopRevealOptions {
  // The bus to ask; the session bus ($DBUS_SESSION_BUS_ADDRESS) when unset.
  std::optional<std::string> bus_address;
  // How long the file manager may take to answer ShowItems.
  std::chrono::milliseconds file_manager_answer_time{5000};
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  explicit DesktopFolderRevealer(DesktopRevealOptions options) : options_(std::move(options)) {}

  // Fails with the canonical path's error ("No such file or directory (os
  // error 2)"); with "cannot reveal <folder>: the file manager did not answer
  // within <n> ms" when it stays silent; or, when neither way works, "No file
  // manager is available to show <folder>", with the reasons ("cannot reveal
  // <folder>: <D-Bus error>; <GIO's error>", such as "No application is
  // registered as handling this file") logged as a warning.
  Status reveal(const std::filesystem::path& folder) override;

 private:
  Status ask_file_manager(const std::string& uri) const;

  const DesktopRevealOptions options_;
};

}  // namespace kavro::storage
