// shell/commands_storage.h
// Plugs the storage commands into the command table: storage_usage and
// storage_clear walk or delete whole folders, and storage_reveal may wait for
// the file manager, so all three run on the blocking pool. Clearing
// "recovery" keeps the folders of the live sessions in use at that moment
// (the running one and those being saved).
// Called once at start-up.
#pragma once

#include "base/status.h"
#include "shell/command_table.h"
#include "store/storage_reveal.h"

namespace kavro::shell {

// `revealer` shows folders for storage_reveal and must outlive the table;
// null means the desktop's (org.freedesktop.FileManager1, else the folder
// handler through GIO).
Status install_storage_bodies(CommandTable& table, storage::FolderRevealer* revealer = nullptr);

}  // namespace kavro::shell
