// framework/command_access.cpp
#include "framework/command_access.h"

#include <algorithm>

namespace kavro::framework {
namespace fs = std::filesystem;

bool is_framework_command(std::string_view name) {
  return name.substr(0, kFrameworkCommandPrefix.size()) == kFrameworkCommandPrefix;
}

bool scope_pattern_matches(std::string_view pattern, std::string_view text) {
  // Greedy glob with backtracking to the last '*'.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandAccess::CommandAccess(const std::vector<CommandGrant>& grants,
                             std::vector<std::string> url_scope, FolderProvider openable_folders)
    : url_scope_(std::move(url_scope)), openable_folders_(std::move(openable_folders)) {
  for (const CommandGrant& grant : grants) {
    windows_by_command_[grant.command].insert(grant.windows.begin(), grant.windows.end());
  }
}

bool CommandAccess::allows(std::string_view command, std::string_view window) const {
  auto it = windows_by_command_.find(command);
  return it != windows_by_command_.end() && it->second.count(std::string(window)) > 0;
}

bool CommandAccess::url_allowed(std::string_view url) const {
  return std::any_of(url_scope_.begin(), url_scope_.end(), [url](const std::string& pattern) {
    return scope_pattern_matches(pattern, url);
  });
}

bool CommandAccess::path_allowed(const fs::path& path) const {
  if (!openable_folders_ || !path.is_absolute()) return false;
  std::error_code ec;
  const fs::path wanted = fs::canonical(path, ec);
  if (ec) return false;
  for (const fs::path& folder : openable_folders_()) {
    if (!folder.is_absolute()) continue;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) continue;
    auto [r, w] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
    if (r == root.end()) return true;
  }
  return false;
}

Status CommandAccess::refusal(std::string_view command) {
  return Status(StatusCode::kPermissionDenied,
                "Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace kavro::framework
