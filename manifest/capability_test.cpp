// manifest/capability_test.cpp
// The resolved access table: its size, its groups, and what it leaves out.
#include "manifest/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace kavro::manifest {
namespace {

bool allowed(std::string_view command) {
  auto rows = allowed_framework_commands();
  return std::any_of(rows.begin(), rows.end(),
                     [&](const FrameworkCommandRow& r) { return r.command == command; });
}

TEST(Capability, OneRowPerCommandInItsGroup) {
  std::map<std::string, int> per_group;
  std::set<std::string_view> names;
  for (const FrameworkCommandRow& row : allowed_framework_commands()) {
    const std::string name(row.command);
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    const size_t bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    ++per_group[name.substr(7, bar - 7)];
    EXPECT_TRUE(names.insert(row.command).second) << "twice: " << name;
  }
  // The framework's 110 commands and opening by path inside the two folders.
  EXPECT_EQ(names.size(), 111u);
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"dialog", 3},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"log", 1},
                                                   {"menu", 22},
                                                   {"opener", 3},
                                                   {"path", 8},
                                                   {"process", 1},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"updater", 4},
                                                   {"webview", 4},
                                                   {"window", 35}}));
}

TEST(Capability, WhatTheTableLeavesOut) {
  for (const char* refused :
       {"plugin:window|show", "plugin:window|set_focus", "plugin:window|unminimize",
        "plugin:window|maximize", "plugin:window|center", "plugin:window|set_size",
        "plugin:window|set_position", "plugin:window|create", "plugin:window|destroy",
        "plugin:window|set_always_on_top", "plugin:window|set_decorations",
        "plugin:window|set_effects", "plugin:process|exit", "plugin:webview|create_webview",
        "plugin:webview|set_webview_size", "plugin:opener|open"}) {
    EXPECT_FALSE(allowed(refused)) << refused;
  }
  for (const char* granted :
       {"plugin:window|hide", "plugin:window|minimize", "plugin:process|restart",
        "plugin:dialog|message", "plugin:event|listen", "plugin:opener|open_path",
        "plugin:updater|download_and_install", "plugin:resources|close", "plugin:log|log"}) {
    EXPECT_TRUE(allowed(granted)) << granted;
  }
}

TEST(Capability, WindowsAndScopes) {
  EXPECT_EQ(std::set<std::string_view>(kCapabilityWindows.begin(), kCapabilityWindows.end()),
            (std::set<std::string_view>{"about", "feedback", "live-subtitles", "main",
                                        "recording-island"}));
  EXPECT_EQ(kSiteScope, "https://kavro.com/*");
  EXPECT_EQ(std::vector<std::string_view>(kOpenUrlScope.begin() + 1, kOpenUrlScope.end()),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
  auto open_path =
      std::find_if(allowed_framework_commands().begin(), allowed_framework_commands().end(),
                   [](auto& r) { return r.command == "plugin:opener|open_path"; });
  EXPECT_EQ(open_path->grant, Grant::kOpenerFolders);
}

}  // namespace
}  // namespace kavro::manifest
