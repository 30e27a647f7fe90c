// shell/desktop_entry_gui_test.cpp
// `cmake --install` puts the desktop entry and the program's icon (scalable
// and 48 px) where desktops look for them, and a second launch from the entry
// shows the running program's window: the installed kavro-desk under a
// private Xvfb.
#include <gtest/gtest.h>

#include <map>

#include "base/process.h"
#include "shell/desktop_gui_test_fixture.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  bool in_group = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST(DesktopEntry, InstalledWithItsIconsAndASecondLaunchShowsTheWindow) {
  KAVRO_REQUIRE_PROGRAMS("Xvfb", "cmake");
  testing::TempDir dir;
  const fs::path prefix = dir / "prefix";
  ProcessOptions install;
  install.argv = {"cmake", "--install", KAVRO_BINARY_DIR, "--prefix", prefix.string()};
  install.timeout = 60s;
  Result<ProcessOutput> installed = run_process(install);
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(installed->status.success()) << installed->stderr_text;

  const std::map<std::string, std::string> keys =
      entry_keys(testing::read_file(prefix / "share" / "applications" / "kavro-desk.desktop"));
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Kavro");
  EXPECT_EQ(keys.at("Icon"), "kavro-desk");
  EXPECT_EQ(keys.at("StartupWMClass"), "kavro-desk");  // the windows' WM_CLASS
  const fs::path icons = prefix / "share" / "icons" / "hicolor";
  EXPECT_NE(testing::read_file(icons / "scalable" / "apps" / "kavro-desk.svg").find("<svg"),
            std::string::npos);
  EXPECT_EQ(png_size(testing::read_file(icons / "48x48" / "apps" / "kavro-desk.png")),
            std::make_pair(48u, 48u));

  test::Xvfb server(*testing::find_program("Xvfb"), dir);
  ASSERT_FALSE(server.display().empty());
  test::Env env = test::private_env(dir);
  env["DISPLAY"] = server.display();
  const fs::path socket = dir / "control.sock";
  test::Child first(prefix / "bin" / "kavro-desk", {"--control-socket", socket.string()}, env,
                    dir / "first");
  test::ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << first.err_text();
  auto main_visible = [&] { return client.seam("windows")["ok"]["main"]["visible"]; };
  ASSERT_TRUE(test::poll_until([&] { return main_visible() == true; })) << first.err_text();
  ASSERT_EQ(client.command("plugin:window|hide")["ok"], Json(nullptr));
  ASSERT_TRUE(test::poll_until([&] { return main_visible() == false; }));

  // The entry's command line, as a launcher runs it (no field codes): the
  // installed program by its full path, so a launcher whose search path lacks
  // <prefix>/bin starts it too.
  const std::string exec = keys.at("Exec");
  ASSERT_EQ(exec, (prefix / "bin" / "kavro-desk").string());
  test::Child second(exec, {}, env, dir / "second");
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.err_text();
  EXPECT_TRUE(test::poll_until([&] { return main_visible() == true; }));
  EXPECT_EQ(client.seam("windows")["ok"].size(), 1u);
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace kavro::shell
