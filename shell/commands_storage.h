// shell/commands_storage.h
// Plugs the storage commands into the command table: storage_usage and
// storage_clear walk or delete whole folders, so they run on the blocking
// pool; storage_reveal asks the file manager on the calling thread. Clearing
// "recovery" keeps the folder of the live session that runs at that moment.
// Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "store/storage_reveal.h"

namespace kavro::shell {

// `revealer` shows folders for storage_reveal and must outlive the table;
// null means the desktop's file manager (org.freedesktop.FileManager1, else
// xdg-open, waited for on the App's blocking pool).
Status install_storage_bodies(CommandTable& table, storage::FolderRevealer* revealer = nullptr);

}  // namespace kavro::shell
