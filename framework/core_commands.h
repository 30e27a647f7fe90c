// framework/core_commands.h
// The framework commands that the framework serves itself, as plug-ins every
// App has: window (the calling window, or the one named by `label`), event,
// opener (URLs within the URL scope, reveal, paths within the openable
// folders), process restart and the native dialogs. Arguments are the
// page's JSON object; answers are JSON.
//
//   plugin:window|minimize {}                      -> null
//   plugin:opener|open_url {"url": "https://..."}  -> null, or "Not allowed to open url <url>"
//   plugin:opener|open_path {"path": "/..."}       -> null, or "Not allowed to open path <path>"
//   plugin:dialog|save {"options": {"defaultPath": "a.pdf"}} -> "/chosen/a.pdf" or null
//
// Main thread, like every FrameworkPlugin; no state of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/framework_plugin.h"

namespace kavro::framework {

std::vector<std::shared_ptr<FrameworkPlugin>> core_plugins();

// "file://" followed by the percent-encoded absolute path.
std::string file_url(const std::string& absolute_path);

}  // namespace kavro::framework
