// shell/gtk_module_desk_test.cpp
// The real kavro-desk and its GTK module: a headless run maps neither the
// module nor GTK and WebKit (nor the libraries opened on use); a program whose module is missing or
// broken still runs headless, and with windows it says why it cannot, without crashing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/desktop_app_test_fixture.h"

namespace kavro::shell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ControlClient;
namespace fs = std::filesystem;

std::string mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program alone in a folder of its own (a hard link where the file
// system allows one), so the module beside it is whatever the test puts there.
fs::path lone_program(const testing::TempDir& dir) {
  const fs::path program = dir / "bin" / "kavro-desk";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(test::desk_binary(), program, linked);
  if (linked) fs::copy_file(test::desk_binary(), program);
  return program;
}

// Starts `program` headless and answers whether it answered get_app_info.
bool answers_headless(const fs::path& program, const testing::TempDir& dir, pid_t* pid,
                      std::unique_ptr<Child>* keep) {
  const fs::path socket = dir / "control.sock";
  *keep = std::make_unique<Child>(
      program, std::vector<std::string>{"--headless", "--control-socket", socket.string()},
      test::private_env(dir), dir / "desk");
  if (!(*keep)->started()) return false;
  *pid = (*keep)->pid();
  ControlClient client;
  if (!client.connect(socket)) return false;
  const Json answer =
      client.call({{"window", "main"}, {"cmd", "get_app_info"}, {"args", Json::object()}});
  return answer.contains("ok");
}

TEST(DeskGtkModule, AHeadlessRunMapsNeitherTheModuleNorGtkNorWebKit) {
  testing::TempDir dir;
  pid_t pid = -1;
  std::unique_ptr<Child> desk;
  ASSERT_TRUE(answers_headless(test::desk_binary(), dir, &pid, &desk)) << desk->err_text();
  const std::string maps = mapped_files(pid);
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  // Nor the libraries opened on use: the audio server's client and the desktop
  // calendar's (and libsoup behind both WebKit and libecal).
  for (const char* library :
       {"kavro_gtk.so", "libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
        "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so", "libpulse.so", "libecal-2.0.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
}

TEST(DeskGtkModule, WithoutAUsableModuleItRunsHeadlessAndRefusesWindowsClearly) {
  struct Case {
    std::string what;
    std::optional<std::string> module_bytes;  // nothing: no module file
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "No such file or directory"},
      {"not a shared object", std::string(256, 'x'), "invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path program = lone_program(dir);
    const fs::path module = program.parent_path() / "kavro_gtk.so";
    if (c.module_bytes) std::ofstream(module) << *c.module_bytes;

    Child windowed(program, {}, test::private_env(dir), dir / "windowed");
    EXPECT_EQ(windowed.wait_exit(30s), std::optional<int>(1));
    const std::string err = windowed.err_text();
    const std::string prefix =
        "kavro-desk: cannot load the window module " + module.string() + ": ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("; start it with --headless to run without a display\n"), std::string::npos)
        << err;

    pid_t pid = -1;
    std::unique_ptr<Child> headless;
    EXPECT_TRUE(answers_headless(program, dir, &pid, &headless)) << headless->err_text();
  }
}

}  // namespace
}  // namespace kavro::shell
