// shell/log_cleanup_test.cpp
// Deletion of old log files: names, file kinds and the 30-day boundary, with
// modification times set through utimensat and "now" from a FakeClock.
#include "shell/log_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/logging_test_support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavro::testing::FakeClock;
using kavro::testing::TempDir;
using kavro::testing::write_file;

const std::chrono::system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 9h;

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = ns.count() % 1'000'000'000;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(DeleteOldLogsTest, DeletesProductLogFilesStrictlyOlderThanThirtyDays) {
  TempDir dir;
  struct Case {
    const char* name;
    std::chrono::system_clock::duration age;
    bool deleted;
  };
  const Case cases[] = {
      {"KAVRO-2020-01-01.LOG", 2000 * 24h, true},   // case does not matter
      {"kavro-2020-01-01.txt", 2000 * 24h, false},  // not ".log"
      {"notes.log", 2000 * 24h, false},             // not "kavro"
      {"kavro-2025-01-01.log", 24h, false},         // the name's date is not the age
      {"kavro-exact.log", 2'592'000s, false},       // exactly 30 days to the second
      {"kavro-older.log", 2'592'001s, true},        // one second older
      {"kavro-older-by-1ns.log", 2'592'000s + 1ns, true},
      {"kavro.log", 40 * 24h, true},  // any name of that shape
      {"Kavro backup.Log", 40 * 24h, true},
      {"\xE2\x84\xAA"
       "avro-kelvin.log",
       40 * 24h, true},                            // KELVIN SIGN lower-cases to "k"
      {"kavro-bad-\xff\xfe.log", 40 * 24h, true},  // invalid UTF-8 inside the name
      {"xkavro.log", 40 * 24h, false},
      {"kavro.log.1", 40 * 24h, false},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, "old lines\n");
    set_mtime(dir / c.name, kNow - c.age);
  }

  FakeClock clock(kNow);
  delete_old_logs(dir.path(), clock);

  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.deleted) << c.name;
  }
}

TEST(DeleteOldLogsTest, JudgesLinksByTheirTargetAndDeletesOnlyTheLink) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directory(logs);
  write_file(dir / "outside-old.txt", "x");
  set_mtime(dir / "outside-old.txt", kNow - 40 * 24h);
  write_file(dir / "outside-new.txt", "x");
  set_mtime(dir / "outside-new.txt", kNow - 24h);
  fs::create_symlink(dir / "outside-old.txt", logs / "kavro-link-old.log");
  fs::create_symlink(dir / "outside-new.txt", logs / "kavro-link-new.log");
  fs::create_symlink(dir / "nowhere", logs / "kavro-dangling.log");
  fs::create_directory(logs / "kavro-folder.log");
  set_mtime(logs / "kavro-folder.log", kNow - 40 * 24h);
  fs::create_directory(dir / "old-folder");
  set_mtime(dir / "old-folder", kNow - 40 * 24h);
  fs::create_directory_symlink(dir / "old-folder", logs / "kavro-folder-link.log");

  FakeClock clock(kNow);
  delete_old_logs(logs, clock);

  EXPECT_EQ(test_support::file_names(logs),
            (std::vector<std::string>{"kavro-dangling.log", "kavro-folder-link.log",
                                      "kavro-folder.log", "kavro-link-new.log"}));
  EXPECT_TRUE(fs::exists(dir / "outside-old.txt"));  // only the link went
}

TEST(DeleteOldLogsTest, MissingFolderIsNoError) {
  TempDir dir;
  FakeClock clock(kNow);
  delete_old_logs(dir / "not-there", clock);
  delete_old_logs(dir / "not-there" / "deeper", clock);
  EXPECT_TRUE(test_support::file_names(dir.path()).empty());
}

}  // namespace
}  // namespace kavro::logging
