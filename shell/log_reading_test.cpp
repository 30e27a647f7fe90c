// shell/log_reading_test.cpp
// Listing and reading the log files, and the logs folder: made and revealed,
// also by the real program through a file manager on a private session bus.
#include "shell/log_reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/desktop_app_test_fixture.h"
#include "shell/headless_dispatch_test_fixture.h"
#include "store/storage_reveal_fake.h"
#include "testing/dbus_fakes.h"
#include "testing/dbus_session.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

void set_mtime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Text of `n` bytes that shows where it was cut.
std::string numbered(size_t n, char tag) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += tag + std::to_string(i) + "\n";
  out.resize(n);
  return out;
}

std::string last(const std::string& text, size_t n) { return text.substr(text.size() - n); }

class LogTailTest : public ::testing::Test {
 protected:
  fs::path logs() const { return temp_ / "data" / "logs"; }
  fs::path add(const std::string& name, const std::string& bytes, int64_t mtime) {
    const fs::path path = logs() / name;
    write_file(path, bytes);
    set_mtime(path, mtime);
    return path;
  }
  Json read(std::optional<uint64_t> max_bytes = std::nullopt) {
    Result<OrderedJson> answer = diagnostics_read_logs(paths_, max_bytes);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? Json(*answer) : Json();
  }
  Json answer(size_t files, const std::string& tail, bool truncated) {
    return Json{
        {"dir", logs().string()}, {"files", files}, {"tail", tail}, {"truncated", truncated}};
  }

  TempDir temp_;
  AppPaths paths_ = AppPaths::under(temp_.path());
};

TEST(LogFileNames, OnlyTheProductWordThenDotLogQualify) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"kavro-2025-03-07.log", true},
      {"KAVRO-2025-03-07.LOG", true},
      {"kavro.log", true},
      {"Kavro.Log", true},
      {"kavro\xFF.log", true},
      {"xkavro.log", false},
      {"kavro.log.1", false},
      {"kavro-2025-03-07.txt", false},
      {"kavro", false},
      {".log", false},
      {"kavr.log", false},
      {"my-kavro.log", false},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(is_log_file_name(name), expected) << name;
}

TEST_F(LogTailTest, NewestFirstAndAMissingFolderIsEmpty) {
  EXPECT_TRUE(diagnostics_log_files(logs()).empty());
  add("kavro-2025-03-05.log", "a", 1741132800);
  add("kavro-2025-03-07.log", "b", 1741305600);
  add("KAVRO-2025-03-06.LOG", "c", 1741219200);
  add("notes.txt", "d", 1741400000);
  fs::create_directories(logs() / "kavro-folder.log");
  set_mtime(logs() / "kavro-folder.log", 1741000000);
  EXPECT_EQ(diagnostics_log_files(logs()),
            (std::vector<fs::path>{logs() / "kavro-2025-03-07.log", logs() / "KAVRO-2025-03-06.LOG",
                                   logs() / "kavro-2025-03-05.log", logs() / "kavro-folder.log"}));
}

TEST_F(LogTailTest, EmptyOrMissingFolderAnswersNothing) {
  EXPECT_EQ(read(), answer(0, "", false));
  fs::create_directories(logs());
  EXPECT_EQ(read(), answer(0, "", false));
  EXPECT_FALSE(fs::exists(logs() / "kavro.log"));  // reading writes nothing
}

TEST_F(LogTailTest, ASmallFileIsReadWhole) {
  const std::string text = numbered(100, 'a');
  add("kavro-2025-03-07.log", text, 1741305600);
  EXPECT_EQ(read(), answer(1, text, false));
}

TEST_F(LogTailTest, TheBudgetTakesTheNewestWholeAndTheRestFromTheOlderEnd) {
  const std::string older = numbered(10000, 'o');
  const std::string newer = numbered(10000, 'n');
  add("kavro-2025-03-06.log", older, 1741219200);
  add("kavro-2025-03-07.log", newer, 1741305600);
  EXPECT_EQ(read(), answer(2, last(older, 6384) + newer, true));
}

TEST_F(LogTailTest, ALargeNewestFileFillsTheBudgetAlone) {
  const std::string newest = numbered(20000, 'n');
  add("kavro-2025-03-06.log", numbered(50, 'o'), 1741219200);
  add("kavro-2025-03-07.log", newest, 1741305600);
  EXPECT_EQ(read(), answer(2, last(newest, 16384), true));
}

TEST_F(LogTailTest, MaxBytesIsCappedAndZeroReadsNothing) {
  const std::string big = numbered(70000, 'b');
  add("kavro-2025-03-07.log", big, 1741305600);
  EXPECT_EQ(read(0), answer(1, "", true));
  EXPECT_EQ(read(1000000), answer(1, last(big, 65536), true));
  EXPECT_EQ(read(70000), answer(1, last(big, 65536), true));
  EXPECT_EQ(read(100), answer(1, last(big, 100), true));
}

TEST_F(LogTailTest, TheCutMovesForwardToACharacterStart) {
  add("kavro-2025-03-07.log", "\u00E9\u00E9\u00E9", 1741305600);  // 6 bytes
  EXPECT_EQ(read(5), answer(1, "\u00E9\u00E9", true));            // 5 taken, 4 kept
  EXPECT_EQ(read(6), answer(1, "\u00E9\u00E9\u00E9", false));
}

TEST_F(LogTailTest, InvalidOrUnreadableFilesAreSkippedAtNoCost) {
  const std::string older = numbered(300, 'o');
  add("kavro-2025-03-05.log", older, 1741132800);
  add("kavro-2025-03-06.log", "bad \xC3\x28 byte", 1741219200);
  add("kavro-2025-03-07.log", "cut inside \xE2\x82", 1741305600);  // ends within a character
  fs::create_directories(logs() / "kavro-2025-03-08.log");         // a folder of that shape
  set_mtime(logs() / "kavro-2025-03-08.log", 1741392000);
  const Json tail = read(300);
  EXPECT_EQ(tail["files"], 4);
  EXPECT_EQ(tail["tail"], older);
  EXPECT_EQ(tail["truncated"], true);  // the sizes of all four count
}

TEST_F(LogTailTest, ACharacterAcrossTheReadingPiecesIsStillValid) {
  // 65535 ASCII bytes, then a 3-byte character over the 64 KiB mark.
  const std::string text = std::string(65535, 'x') + "\u20AC" + "end";
  add("kavro-2025-03-07.log", text, 1741305600);
  EXPECT_EQ(read(10)["tail"],
            "xxxx\u20AC"
            "end");
  EXPECT_EQ(read()["tail"], last(text, 16384));
}

TEST_F(LogTailTest, LinksAreNotFollowed) {
  const fs::path outside = temp_ / "outside.txt";
  write_file(outside, "secret");
  fs::create_directories(logs());
  fs::create_symlink(outside, logs() / "kavro-link.log");
  const Json tail = read();
  EXPECT_EQ(tail["files"], 1);
  EXPECT_EQ(tail["tail"], "");
}

TEST(LogFolder, FoldersThatCannotBeResolvedOrMadeAreReported) {
  const AppPaths nowhere(std::nullopt, std::nullopt, std::nullopt);
  storage::RecordingFolderRevealer revealer;
  EXPECT_EQ(diagnostics_read_logs(nowhere, std::nullopt).error(), "resolve log dir: unknown path");
  EXPECT_EQ(open_logs_folder(nowhere, revealer).message(), "resolve log dir: unknown path");

  TempDir temp;
  write_file(temp / "data", "a file where the folder should be");
  EXPECT_EQ(open_logs_folder(AppPaths::under(temp.path()), revealer).message(),
            "create log dir: Not a directory (os error 20)");
  EXPECT_TRUE(revealer.revealed().empty());
}

TEST(LogFolder, AFreshInstallationCreatesTheFolderAndRevealsIt) {
  TempDir temp;
  storage::RecordingFolderRevealer revealer;
  ASSERT_TRUE(open_logs_folder(AppPaths::under(temp.path()), revealer).ok());
  EXPECT_TRUE(fs::is_directory(temp / "data" / "logs"));
  EXPECT_EQ(revealer.revealed(), (std::vector<fs::path>{temp / "data" / "logs"}));
  revealer.fail_with(Unavailable("file manager: gone"));
  EXPECT_EQ(open_logs_folder(AppPaths::under(temp.path()), revealer).message(),
            "file manager: gone");
}

class LogCommandsTest : public test::HeadlessDispatchTest {};

TEST_F(LogCommandsTest, TheReadAnswersItsKeysInOrderAndRefusesANegativeBudget) {
  write_file(temp_ / "data" / "logs" / "kavro-2025-03-07.log", "line\n");
  Result<Json> answer = command("diagnostics_read_logs", {{"maxBytes", nullptr}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"dir":")" + (temp_ / "data" / "logs").string() +
                                R"(","files":1,"tail":"line\n","truncated":false})");
  EXPECT_EQ(command("diagnostics_read_logs", {{"maxBytes", -1}}).error(),
            "invalid args `maxBytes` for command `diagnostics_read_logs`: invalid value: integer "
            "`-1`, expected u64");
}

// The real program shows its logs folder through the file manager on its
// session bus.
TEST(LogFolder, TheProgramShowsItsLogsFolderInTheFileManager) {
  KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
  TempDir dir;
  Result<std::unique_ptr<kavro::testing::PrivateSessionBus>> bus =
      kavro::testing::PrivateSessionBus::start(dir / "bus");
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto manager = kavro::testing::FakeFileManager::start((*bus)->address());
  ASSERT_TRUE(manager.ok()) << manager.error();
  test::Env env = test::private_env(dir);
  env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  const fs::path socket = dir / "control.sock";
  test::Child desk(test::desk_binary(), {"--headless", "--control-socket", socket.string()}, env,
                   dir / "desk");
  test::ControlClient client;
  ASSERT_TRUE(client.connect(socket)) << desk.err_text();
  EXPECT_EQ(client.command("open_logs_folder")["ok"], Json(nullptr));
  const fs::path logs = fs::path(*env["XDG_DATA_HOME"]) / "com.kavro.tolvimark" / "logs";
  EXPECT_EQ((*manager)->requests(),
            (std::vector<Json>{{{"method", "ShowItems"}, {"uris", {"file://" + logs.string()}}}}));
}

}  // namespace
}  // namespace kavro::shell
