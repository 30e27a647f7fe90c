// framework/command_access.h
// The access table for framework commands, the native services that pages
// call by names of the form "plugin:<group>|<operation>": which windows may
// call each command, the URL scope of the opener, and the folders that the
// opener may open by path. The program's own commands are not in it.
//
//   CommandAccess access({{"plugin:window|close", {"main"}}}, {"https://*"}, folders);
//   if (!access.allows(name, window)) reply(CommandAccess::refusal(name));
//
// Built once at start-up and never changed; any thread may read it. The
// folder provider is called on each path check and must be thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kavro::framework {

inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";

// True for "plugin:..." names.
bool is_framework_command(std::string_view name);

// One allowed command and the exact window labels that may call it.
struct CommandGrant {
  std::string command;
  std::vector<std::string> windows;
};

// '*' stands for any run of characters, slashes included; everything else
// matches itself.
bool scope_pattern_matches(std::string_view pattern, std::string_view text);

class CommandAccess {
 public:
  using FolderProvider = std::function<std::vector<std::filesystem::path>()>;

  // Allows nothing.
  CommandAccess() = default;
  CommandAccess(const std::vector<CommandGrant>& grants, std::vector<std::string> url_scope,
                FolderProvider openable_folders = nullptr);

  // The command is granted to that exact window label.
  bool allows(std::string_view command, std::string_view window) const;
  size_t command_count() const { return windows_by_command_.size(); }

  // The opener may open `url` when an entry of the URL scope covers it.
  bool url_allowed(std::string_view url) const;
  // The opener may open `path` by path when it exists and lies in (or is)
  // one of the openable folders, symbolic links and ".." resolved first.
  bool path_allowed(const std::filesystem::path& path) const;

  // "Command <name> not allowed by ACL".
  static Status refusal(std::string_view command);

 private:
  std::map<std::string, std::set<std::string>, std::less<>> windows_by_command_;
  std::vector<std::string> url_scope_;
  FolderProvider openable_folders_;
};

}  // namespace kavro::framework
