// store/storage_reveal_linux.h
// Reveals a folder on a Linux desktop: the path is made canonical, then the
// file manager is asked over the session bus
// (org.freedesktop.FileManager1.ShowItems with the folder's file URI, which
// Nautilus, Dolphin, Nemo, Thunar and others serve, started on demand by the
// bus; the folder shows selected in its parent), on a connection of the
// reveal's own (base/dbus_private_connection.h). When no bus, no such
// service or a bus that does not answer is there, the desktop's default
// handler for folders, as GIO finds it, is started from its desktop entry
// (base/desktop_entry_launch.h, no bus involved), which says at once when
// there is no handler or the handler cannot be started. The bus and the file
// manager together have one limit: a file manager that does not answer
// within it fails the reveal ("no answer yet" is never taken for success).
// Blocks for at most that limit, less when the calling thread's runner stops
// (base/thread_cancel.h): call it off the main loop. Safe from any thread; no
// state of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "store/storage_reveal.h"

namespace kavro::storage {

struct DesktopRevealOptions {
  // The bus to ask; the session bus ($DBUS_SESSION_BUS_ADDRESS) when unset.
  std::optional<std::string> bus_address;
  // How long the bus and the file manager together may take to answer
  // ShowItems.
  std::chrono::milliseconds file_manager_answer_time{5000};
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  explicit DesktopFolderRevealer(DesktopRevealOptions options) : options_(std::move(options)) {}

  // Fails with the canonical path's error ("No such file or directory (os
  // error 2)"); with "cannot reveal <folder>: the file manager did not answer
  // within <n> ms" when it stays silent; with "No file manager is available
  // to show <folder>" when neither way works, the reasons ("cannot reveal
  // <folder>: <D-Bus error>; <the handler's error>", such as "No application
  // is registered as handling this file") logged for debugging; or, when the
  // calling thread's runner stops (a quit), with Cancelled("showing <folder>
  // was cut short by the quit: the session bus had not answered", or "...:
  // the file manager had not answered, and may still show it").
  Status reveal(const std::filesystem::path& folder) override;

 private:
  // How asking the file manager ended, and why when it showed nothing.
  struct Asked {
    enum How { kShown, kAway, kManagerSilent, kStopped } how;
    std::string why;
  };
  Asked ask_file_manager(const std::string& uri) const;

  const DesktopRevealOptions options_;
};

}  // namespace kavro::storage
