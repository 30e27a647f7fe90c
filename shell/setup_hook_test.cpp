// shell/setup_hook_test.cpp
// The setup hook on a temporary application root, in a forked child (it
// installs the process-wide logger and panic hook), and the built kavro-desk
// program started with HOME and XDG_DATA_HOME in a temporary folder.
#include "shell/setup_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "manifest/app_config.h"
#include "shell/desktop_app_test_fixture.h"
#include "shell/logging_test_support.h"
#include "shell/panic_hook.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

const SystemClock kRealClock;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
using logging::log_info;
using logging::test_support::ChildEnd;
using logging::test_support::file_names;
using logging::test_support::lines_of;
using logging::test_support::run_in_child;

const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");

// Lines of `text` with their date and time stamps taken off.
std::vector<std::string> unstamped_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(text)) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

// The names of the daily files in `logs`.
std::vector<std::string> daily_file_names(const fs::path& logs) {
  std::vector<std::string> daily;
  for (const std::string& name : file_names(logs)) {
    if (std::regex_match(name, std::regex(R"(kavro-\d{4}-\d{2}-\d{2}\.log)")))
      daily.push_back(name);
  }
  return daily;
}

// The one daily file in `logs` (empty text when there is not exactly one).
std::string daily_file_text(const fs::path& logs) {
  std::vector<std::string> daily = daily_file_names(logs);
  EXPECT_EQ(daily.size(), 1u) << "files in " << logs;
  return daily.size() == 1 ? read_file(logs / daily[0]) : "";
}

void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const std::vector<std::string> kEveryStepMissing = {
    "[ERROR][kavro_desk] Failed to bootstrap desktop MCP: not available in this build",
    "[ERROR][kavro_desk] Failed to register recording card manager: not available in this build",
    "[ERROR][kavro_desk] Failed to migrate Electron local data: not available in this build",
    "[ERROR][kavro_desk] Failed to relocate user content into the vault folder: not available in "
    "this build",
    "[ERROR][kavro_desk] Failed to recover interrupted local transcriptions: not available in "
    "this build",
    "[ERROR][kavro_desk] Failed to setup system tray: not available in this build",
    "[ERROR][kavro_desk] Failed to spawn recording card reconnect watcher: not available in this "
    "build",
    "[ERROR][kavro_desk] Failed to spawn meeting detector: not available in this build",
    "[ERROR][kavro_desk] Failed to spawn Feishu bot: not available in this build",
    "[ERROR][kavro_desk] Failed to apply native window effects: not available in this build",
};

TEST(SetupHookTest, FirstStartCreatesTheLogFolderClearsStagingAndLogsMissingSubsystems) {
  TempDir root;
  const AppPaths paths = AppPaths::under(root.path());
  const fs::path data = root / "data";
  write_file(data / "inspirations" / "staging" / "paste-1.png", "png");
  write_file(data / "inspirations" / "kept.json", "[]");

  ChildEnd end = run_in_child([&] { run_setup_hook(paths, kRealClock, SetupServices{}); },
                              root / "stdout", root / "stderr");

  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  const std::string in_file = daily_file_text(data / "logs");
  EXPECT_EQ(unstamped_lines(in_file), kEveryStepMissing);
  EXPECT_EQ(read_file(root / "stdout"), in_file);
  EXPECT_EQ(read_file(root / "stderr"), "");
  EXPECT_FALSE(fs::exists(data / "inspirations" / "staging"));
  EXPECT_TRUE(fs::exists(data / "inspirations" / "kept.json"));
}

TEST(SetupHookTest, RunsTheStepsInOrderLogsTheirFailuresAndDeletesOldLogs) {
  TempDir root;
  const AppPaths paths = AppPaths::under(root.path());
  const fs::path data = root / "data";
  const fs::path logs = data / "logs";
  const fs::path staging = data / "inspirations" / "staging";
  write_file(logs / "KAVRO-2020-01-01.LOG", "old\n");
  set_age(logs / "KAVRO-2020-01-01.LOG", 31 * 24h);
  write_file(logs / "kavro-recent.log", "recent\n");
  set_age(logs / "kavro-recent.log", 24h);
  write_file(logs / "notes.log", "not ours\n");
  set_age(logs / "notes.log", 31 * 24h);
  fs::create_directories(staging);

  auto called = [](const char* step) { return [step] { log_info("test", step); }; };
  auto called_and = [](const char* step, std::optional<std::string> error) {
    return [step, error]() -> Status {
      log_info("test", step);
      return error ? Error(*error) : Status::Ok();
    };
  };
  SetupServices services;
  services.bootstrap_desktop_mcp = called("bootstrap_desktop_mcp");
  services.register_recording_card_manager = called("register_recording_card_manager");
  services.migrate_electron_data = called_and("migrate_electron_data", std::nullopt);
  services.migrate_content_on_launch = [&]() -> Status {
    log_info("test", fs::exists(staging) ? "migrate_content_on_launch: staging present"
                                         : "migrate_content_on_launch: staging gone");
    return Error("vault folder is read-only");
  };
  services.fail_interrupted_records = [&]() -> Status {
    log_info("test", fs::exists(staging) ? "fail_interrupted_records: staging present"
                                         : "fail_interrupted_records: staging gone");
    return Status::Ok();
  };
  services.setup_tray = called_and("setup_tray", "no StatusNotifierWatcher on the session bus");
  services.spawn_reconnect_watcher = called("spawn_reconnect_watcher");
  services.spawn_meeting_detector = called("spawn_meeting_detector");
  services.spawn_feishu = called("spawn_feishu");
  services.apply_main_window_effects = called_and("apply_main_window_effects", "no material");

  ChildEnd end = run_in_child([&] { run_setup_hook(paths, kRealClock, services); }, root / "stdout",
                              root / "stderr");

  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(file_names(logs).size(), 3u);
  EXPECT_FALSE(fs::exists(logs / "KAVRO-2020-01-01.LOG"));
  EXPECT_EQ(read_file(logs / "kavro-recent.log"), "recent\n");
  EXPECT_TRUE(fs::exists(logs / "notes.log"));
  EXPECT_EQ(unstamped_lines(daily_file_text(logs)),
            (std::vector<std::string>{
                "[INFO][test] bootstrap_desktop_mcp",
                "[INFO][test] register_recording_card_manager",
                "[INFO][test] migrate_electron_data",
                "[INFO][test] migrate_content_on_launch: staging present",
                "[ERROR][kavro_desk] Failed to relocate user content into the vault folder: vault "
                "folder is read-only",
                "[INFO][test] fail_interrupted_records: staging gone",
                "[INFO][test] setup_tray",
                "[ERROR][kavro_desk] Failed to setup system tray: no StatusNotifierWatcher on the "
                "session bus",
                "[INFO][test] spawn_reconnect_watcher",
                "[INFO][test] spawn_meeting_detector",
                "[INFO][test] spawn_feishu",
                "[INFO][test] apply_main_window_effects",
                "[ERROR][kavro_desk] Failed to apply native window effects: no material",
            }));
  EXPECT_EQ(read_file(root / "stderr"), "");  // an existing log folder is no failure
}

TEST(SetupHookTest, PlainFileInPlaceOfTheLogFolderIsReportedAndTheOtherStepsStillRun) {
  TempDir root;
  const fs::path data = root / "data";
  write_file(data / "logs", "a file, not a folder");
  write_file(data / "inspirations" / "staging" / "pick-1.jpg", "jpg");

  ChildEnd end = run_in_child([&] { run_setup_hook(AppPaths::under(root.path()), kRealClock, {}); },
                              root / "stdout", root / "stderr");

  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(read_file(root / "stderr"), "Failed to create log dir " + (data / "logs").string() +
                                            ": Not a directory (os error 20)\n");
  // The logger is installed anyway: standard output shows every record.
  EXPECT_EQ(unstamped_lines(read_file(root / "stdout")), kEveryStepMissing);
  EXPECT_EQ(read_file(data / "logs"), "a file, not a folder");
  EXPECT_FALSE(fs::exists(data / "inspirations" / "staging"));
}

TEST(SetupHookTest, UnresolvableLogFolderIsReportedAndLeavesNoLogger) {
  TempDir root;
  const AppPaths nowhere(std::nullopt, std::nullopt, std::nullopt);

  ChildEnd end = run_in_child(
      [&] {
        run_setup_hook(nowhere, kRealClock, {});
        log_info("test", "dropped: there is no logger");
      },
      root / "stdout", root / "stderr");

  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(read_file(root / "stderr"), "Failed to resolve log dir: unknown path\n");
  EXPECT_EQ(read_file(root / "stdout"), "");
}

TEST(SetupHookTest, PanicAfterSetupLandsInTheDailyFile) {
  TempDir root;
  const fs::path logs = root / "data" / "logs";

  ChildEnd end = run_in_child(
      [&] {
        SetupServices services;
        services.bootstrap_desktop_mcp = [] {};
        run_setup_hook(AppPaths::under(root.path()), kRealClock, services);
        KAVRO_CHECK(false, "impossible state");
      },
      root / "stdout", root / "stderr");

  EXPECT_EQ(end.signal, SIGABRT);
  const std::vector<std::string> lines = lines_of(daily_file_text(logs));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(\[[-0-9]{10} [:0-9]{8}\]\[panic\]\[ERROR\] panic at )"
                                          R"(.*setup_hook_test\.cpp:\d+:\d+: impossible state)")))
      << lines.back();
  EXPECT_EQ(read_file(root / "stderr"), lines.back() + "\n");
}

// The real program, headless, in a private environment: the setup hook runs
// its start-up repairs, the first lines land in the daily file and on standard
// output, and a termination ends it cleanly.
TEST(KavroDeskTest, StartsWritesItsFirstLinesToTheDailyFileAndExitsCleanly) {
  TempDir root;
  test::Env env = test::private_env(root);
  const fs::path data = fs::path(*env["XDG_DATA_HOME"]) / manifest::kIdentifier;
  const fs::path logs = data / "logs";
  write_file(logs / "kavro-2020-01-01.log", "old\n");
  set_age(logs / "kavro-2020-01-01.log", std::chrono::hours(24 * 31));
  write_file(data / "inspirations" / "staging" / "paste-1.png", "png");
  const std::string starting = std::string("[INFO][kavro_desk] ") + manifest::kProductName + " " +
                               manifest::kVersion + " starting";
  test::Child desk(test::desk_binary(), {"--headless"}, env, root / "desk");
  ASSERT_TRUE(desk.started());
  ASSERT_TRUE(test::poll_until([&] {
    // The program may not have made its daily file yet, nor removed the old
    // one (which the listing may still name, then no longer).
    const std::vector<std::string> daily = daily_file_names(logs);
    if (daily.size() != 1 || daily[0] == "kavro-2020-01-01.log") return false;
    return read_file(logs / daily[0]).find(" starting\n") != std::string::npos;
  })) << desk.err_text();
  desk.signal(SIGTERM);
  ASSERT_EQ(desk.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << desk.err_text();

  // The steps not in this build, except the tray (the headless one exists)
  // and the window material, which Linux does not have.
  std::vector<std::string> first_lines;
  for (const std::string& line : kEveryStepMissing) {
    if (line.find("system tray") != std::string::npos) continue;
    if (line.find("window effects") != std::string::npos) {
      first_lines.push_back(
          "[INFO][kavro_desk::window_effects] Window vibrancy unavailable: the Linux desktop "
          "offers no native window material");
      continue;
    }
    first_lines.push_back(line);
  }
  const std::string in_file = daily_file_text(logs);
  // The meeting detector's thread logs on its own time: not among the ordered lines.
  std::vector<std::string> lines;
  for (std::string& line : unstamped_lines(in_file)) {
    if (line.find("[kavro_desk::meeting_detector]") == std::string::npos) {
      lines.push_back(std::move(line));
    }
  }
  // Also in this build: the agent endpoint's start, the older data's import,
  // the content relocation, the recording card's manager and reconnect
  // watcher, the recovery of interrupted transcriptions, the meeting detector
  // and the Feishu bot's start-up decision.
  // After the first line the store opens its secret store (the private
  // environment asks for the file).
  std::vector<std::string> expected;
  for (const std::string& line : first_lines) {
    if (line.find("bootstrap desktop MCP") == std::string::npos &&
        line.find("migrate Electron") == std::string::npos &&
        line.find("relocate user content") == std::string::npos &&
        line.find("spawn meeting detector") == std::string::npos &&
        line.find("spawn Feishu bot") == std::string::npos &&
        line.find("recording card") == std::string::npos &&
        line.find("interrupted local transcriptions") == std::string::npos) {
      expected.push_back(line);
    }
  }
  expected.push_back(starting);
  expected.push_back("[WARN][kavro_desk::secrets] Secrets are kept in the owner-only file " +
                     (data / "secrets" / "secrets.json").string() +
                     " (KAVRO_SECRET_STORE=file), not in the Secret Service");
  ASSERT_GT(lines.size(), expected.size()) << in_file;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  // The import ran once and left its marker.
  EXPECT_TRUE(fs::exists(data / ".electron-data-migrated"));
  // The file is named for the date in its lines.
  EXPECT_EQ(file_names(logs).front(), "kavro-" + in_file.substr(1, 10) + ".log");
  // Standard output holds the file's lines. Each output has a lock of its
  // own, so a line of the meeting detector's thread can land between two
  // others at one place in the file and another on standard output.
  const auto detector_apart = [](std::vector<std::string> lines) {
    std::stable_partition(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("[kavro_desk::meeting_detector]") == std::string::npos;
    });
    return lines;
  };
  EXPECT_EQ(detector_apart(lines_of(desk.out_text())), detector_apart(lines_of(in_file)));
  EXPECT_FALSE(fs::exists(root / "home" / ".local"));  // XDG_DATA_HOME wins over HOME
  // The repairs: the month-old log is gone, and so is the image staging folder.
  EXPECT_FALSE(fs::exists(logs / "kavro-2020-01-01.log"));
  EXPECT_FALSE(fs::exists(data / "inspirations" / "staging"));
}

}  // namespace
}  // namespace kavro::shell
