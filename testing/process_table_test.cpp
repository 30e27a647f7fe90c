// testing/process_table_test.cpp
// The process table under processes that come and go: a folder shaped as
// /proc shows one process whole, one whose file opens but cannot be read (as
// a process's file fails once the process is reaped), and one already gone.
#include "testing/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace kavro::testing {
namespace {

TEST(ProcessTable, AProcessThatIsGoneIsSkipped) {
  TempDir proc;
  // A name with blanks and a parenthesis; the arguments end with a NUL.
  write_file(proc.path() / "7" / "stat", "7 (a b) c) S 1 7 7 0 -1 4194560\n");
  write_file(proc.path() / "7" / "cmdline", std::string("prog\0--x\0", 9));
  // Opens, then fails its read (a folder here: EISDIR).
  std::filesystem::create_directories(proc.path() / "8" / "stat");
  std::filesystem::create_directories(proc.path() / "9");
  write_file(proc.path() / "self" / "stat", "1 (x) S 0\n");

  const std::map<pid_t, ProcessEntry> table = process_table(proc.path());
  ASSERT_EQ(table.size(), 1u);
  const ProcessEntry& entry = table.at(7);
  EXPECT_EQ(entry.comm, "a b) c");
  EXPECT_EQ(entry.state, 'S');
  EXPECT_EQ(entry.ppid, 1);
  EXPECT_EQ(entry.cmdline, "prog --x");
}

TEST(ProcessTable, ShowsThisProcess) {
  const std::map<pid_t, ProcessEntry> table = process_table();
  ASSERT_EQ(table.count(::getpid()), 1u);
  EXPECT_EQ(table.at(::getpid()).ppid, ::getppid());
  EXPECT_NE(table.at(::getpid()).cmdline.find("kavro_testing_tests"), std::string::npos);
}

}  // namespace
}  // namespace kavro::testing
