// shell/failure_answers_test.cpp
// Commands whose work could not be done answer an error, never success: the
// real kavro-desk (headless) on a desktop where nothing can show a folder (no
// file manager on the bus, no desktop handler for folders) and with
// a report attachment that is not a staged image. Showing the storage
// folder logs its failure; showing the logs folder only answers it.
#include <gtest/gtest.h>

#include "shell/desktop_app_test_fixture.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(FailureAnswers, WorkThatWasNotDoneAnswersAnError) {
  testing::TempDir dir;
  test::Env env = test::private_env(dir);  // no session bus: no file manager
  // GIO finds no handler for folders: only empty folders of desktop entries.
  fs::create_directories(dir / "no-apps");
  env["XDG_DATA_DIRS"] = (dir / "no-apps").string();
  env["XDG_CONFIG_DIRS"] = (dir / "no-apps").string();
  const fs::path socket = dir / "control.sock";
  test::Child desk(test::desk_binary(), {"--headless", "--control-socket", socket.string()}, env,
                   dir / "desk");
  test::ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();

  const fs::path data = fs::path(*env["XDG_DATA_HOME"]) / "com.kavro.tolvimark";
  const fs::path logs = data / "logs";
  const fs::path shot = dir / "home" / "Pictures" / "shot.png";
  write_file(shot, "PNG");
  // Said in words; the reasons are in the log.
  const std::string cannot_show = "No file manager is available to show " + logs.string();
  const std::string cannot_show_store =
      "No file manager is available to show " + (data / "local-transcriptions").string();
  struct Case {
    std::string command;
    Json args;
    std::string starts;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"open_logs_folder", Json::object(), cannot_show, cannot_show},
      {"storage_reveal", {{"category", "logs"}}, cannot_show, cannot_show},
      {"storage_reveal", {{"category", "transcriptions"}}, cannot_show_store, cannot_show_store},
      {"diagnostics_prepare_report",
       {{"markdown", "m"}, {"attachments", {shot.string()}}, {"includeLogs", false}},
       "attachment " + shot.string() + ": only images staged for the report can be attached",
       "attached"},
  };
  for (const Case& c : cases) {
    const Json answer = client.command(c.command, c.args);
    ASSERT_TRUE(answer.contains("err")) << c.command << ": " << answer.dump();
    const std::string err = answer["err"].get<std::string>();
    EXPECT_TRUE(err.starts_with(c.starts)) << c.command << ": " << err;
    EXPECT_TRUE(err.ends_with(c.ends)) << c.command << ": " << err;
  }
  EXPECT_FALSE(fs::exists(data / "reports"));

  // Each failure to show a storage folder is one warning in the day's log,
  // naming the folder it tried; the bus's and GIO's own reasons are not among
  // them, and the logs folder's own command, which answers its error, logs
  // nothing.
  std::string logged;
  for (const auto& file : fs::directory_iterator(logs)) logged += read_file(file.path());
  std::vector<std::string> warnings;
  for (size_t at = 0, end; at < logged.size(); at = end + 1) {
    end = logged.find('\n', at);
    if (end == std::string::npos) end = logged.size();
    const std::string line = logged.substr(at, end - at);
    if (line.find("[WARN]") != std::string::npos && line.find("show") != std::string::npos) {
      warnings.push_back(line.substr(line.find("] ", line.find("[WARN]")) + 2));
    }
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Failed to show a storage folder: " + cannot_show,
                          "Failed to show a storage folder: " + cannot_show_store}))
      << logged;
  EXPECT_EQ(logged.find("D-Bus"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kavro::shell
