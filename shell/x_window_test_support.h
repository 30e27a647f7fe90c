// shell/x_window_test_support.h
// Test helpers that look at the real kavro-desk's windows as the X server
// sees them, through xdotool on a private display: windows found by title,
// their place and size. Test code only.
#pragma once

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace kavro::shell::test {

struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const XGeometry&, const XGeometry&) = default;
};

// Runs an X tool on `display`; its standard output, empty when it failed.
inline std::string x_tool(const std::string& display, std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.set_env = {{"DISPLAY", display}};
  options.timeout = std::chrono::seconds(30);
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok() || !out->status.success()) return "";
  return out->stdout_text;
}

// The ids of the viewable windows whose title is exactly `title`.
inline std::vector<std::string> windows_titled(const std::string& display,
                                               const std::string& title) {
  std::istringstream ids(
      x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
  std::vector<std::string> out;
  for (std::string id; std::getline(ids, id);) out.push_back(id);
  return out;
}

// Where the window `id` is on the screen and how large it is.
inline std::optional<XGeometry> geometry(const std::string& display, const std::string& id) {
  const std::string text = x_tool(display, {"xdotool", "getwindowgeometry", id});
  std::smatch m;
  static const std::regex kGeometry(R"(Position: (-?\d+),(-?\d+)[^\n]*\n\s*Geometry: (\d+)x(\d+))");
  if (!std::regex_search(text, m, kGeometry)) return std::nullopt;
  return XGeometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

inline std::ostream& operator<<(std::ostream& os, const XGeometry& g) {
  return os << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}

}  // namespace kavro::shell::test
