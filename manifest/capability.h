// manifest/capability.h
// The program's one capability, fixed at build time: the five windows it
// covers and the framework commands ("plugin:<group>|<operation>") they may
// call, resolved into one declarative table (capability.cpp), plus the URL
// scope of the opener and the folders the opener may open by path. Only the
// program's own pages may call any of them; nothing from the network.
//
//   for (const FrameworkCommandRow& row : allowed_framework_commands()) ...
//
// Read-only data for the whole process; any thread may read it.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kavro::manifest {

// Exact labels; a window of any other label may call no framework command.
inline constexpr std::array<std::string_view, 5> kCapabilityWindows = {
    "about", "feedback", "live-subtitles", "main", "recording-island"};

// Where a row comes from.
enum class Grant {
  kCoreDefault,     // the framework core's default set
  kDialog,          // message, open, save
  kOpenerDefault,   // open a URL, reveal a file
  kProcessRestart,  // restart only; ending the process is not granted
  kUpdater,         // check, download, install, download and install
  kLogDefault,      // write a log line
  kWindowExtra,     // window operations beyond the core's default set
  kOpenerFolders,   // opening by path, only inside the openable folders
};

struct FrameworkCommandRow {
  std::string_view command;
  Grant grant;
};

// Every allowed framework command, each granted to all of kCapabilityWindows.
std::span<const FrameworkCommandRow> allowed_framework_commands();

// The opener opens a URL when one of these patterns covers it ('*' is any
// run of characters): the maker's site (the command scope of open_url) and
// the opener's default scope.
inline constexpr std::string_view kSiteScope = "https://kavro.com/*";
inline constexpr std::array<std::string_view, 5> kOpenUrlScope = {kSiteScope, "mailto:*", "tel:*",
                                                                  "http://*", "https://*"};

// The folders the page may open by path: the diagnostics reports folder and
// the vault folder the user chose. The shell resolves them on each call.
enum class OpenableFolder { kReports, kVault };
inline constexpr std::array<OpenableFolder, 2> kOpenableFolders = {OpenableFolder::kReports,
                                                                   OpenableFolder::kVault};

}  // namespace kavro::manifest
