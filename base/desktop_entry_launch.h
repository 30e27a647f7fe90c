// base/desktop_entry_launch.h
// Starts a desktop entry's program from its command line (the Exec key) with
// GLib's spawn, as GIO would run it but never through the session bus. GIO's
// own launch (g_app_info_launch and its kin, g_app_info_launch_default_for_uri)
// takes GLib's shared session-bus connection first, with no limit and no way
// to cancel it, to tell the desktop of the launch: on a session bus that takes
// connections and never answers it never returned. The program needs no bus
// to start: it is started without a D-Bus activation (whose programs start
// from the same line) and without that notice.
//
// The program is let go: started through a short-lived go-between whose exit
// is collected at once, so it is no child of the caller, nothing waits for it,
// and it leaves no zombie; without a shell, with standard input from
// /dev/null, in the entry's working directory (its Path key). Safe from any
// thread; blocks only for starting the program.
//
//   Result<std::vector<std::string>> argv = desktop_entry_command_line(entry);
//   if (argv.ok()) started = start_desktop_entry(entry, std::move(argv).value());
//   Status shown = start_default_handler("inode/directory", "/home/me/Recordings");
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

typedef struct _GDesktopAppInfo GDesktopAppInfo;

namespace kavro {

// The entry's command line: its Exec key with the field codes replaced as
// desktop entries define them (%f and %F: the local file `file`; %u and %U:
// its file URI; all four drop out when `file` is empty; %i the icon option,
// %c the name, %k the entry's file, %% a percent sign; the deprecated codes
// drop out), split into words as a shell would, without running one. Fails
// with GLib's reason ("the entry has no command line" for none).
Result<std::vector<std::string>> desktop_entry_command_line(GDesktopAppInfo* entry,
                                                            const std::string& file = "");

// Starts `argv` (the entry's command line, maybe with more words) in the
// entry's working directory and lets it go. Fails with GLib's reason when it
// cannot be started.
Status start_desktop_entry(GDesktopAppInfo* entry, std::vector<std::string> argv);

// Starts the desktop's default handler for `content_type` (such as
// "inode/directory"), as GIO finds it in the desktop's settings
// (mimeapps.list and the desktop entries; no bus), with the local file
// `file`. Fails with "No application is registered as handling this file"
// when there is none, or as the two above.
Status start_default_handler(const std::string& content_type, const std::string& file);

}  // namespace kavro
