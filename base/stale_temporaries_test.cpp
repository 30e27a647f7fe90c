// base/stale_temporaries_test.cpp
// Which temporaries the sweep takes: only names of atomic_write's pattern,
// only when no live writer can own them (dead pid, reused pid), never a
// folder, and a link without what it points to.
#include "base/stale_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/atomic_file.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A child that waits until it is killed.
class LiveChild {
 public:
  LiveChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Dates the entry (not what a link points to) back to 2001.
void make_old(const fs::path& p) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(TemporaryWriterPid, Names) {
  struct Case {
    const char* name;
    pid_t pid;  // 0: not a temporary
  } cases[] = {
      {"index.json.4242-0.tmp", 4242},
      {"secrets.json.17-12345.tmp", 17},
      {"Plan B.md.9-1.tmp", 9},
      {"a.1-2.tmp", 1},
      {".hidden.5-6.tmp", 5},
      {"notes.tmp", 0},
      {"a.12.tmp", 0},
      {"a.x-1.tmp", 0},
      {"a.12-.tmp", 0},
      {"a.-1.tmp", 0},
      {".12-3.tmp", 0},
      {"a.12-3.tmp.bak", 0},
      {"a.12-3.TMP", 0},
      {"a.0-3.tmp", 0},
      {"a.99999999999-3.tmp", 0},
  };
  for (const Case& c : cases) {
    std::optional<pid_t> pid = temporary_writer_pid(c.name);
    EXPECT_EQ(pid.value_or(0), c.pid) << c.name;
  }
}

TEST(RemoveStaleTemporaries, KeepsOnlyWhatALiveWriterMayOwn) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  LiveChild writer;  // started before its temporary below was written
  LiveChild reused;  // started after its temporary was last written
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());

  write_file(dir / ("own.json." + self + "-0.tmp"), "ours, in flight");
  write_file(dir / ("live.json." + std::to_string(writer.pid()) + "-0.tmp"), "in flight");
  write_file(dir / ("reused.json." + std::to_string(reused.pid()) + "-0.tmp"), "{\"k\":\"old\"}");
  make_old(dir / ("reused.json." + std::to_string(reused.pid()) + "-0.tmp"));
  write_file(dir / ("secrets.json." + dead + "-3.tmp"), "{\"k\":\"deleted secret\"}");
  make_old(dir /
           ("secrets.json." + dead + "-3.tmp"));  // so a reuse of the pid since cannot keep it
  write_file(dir / "notes.tmp", "the user's");
  write_file(dir / "a.12.tmp", "the user's");
  fs::create_directory(dir / ("folder." + dead + "-1.tmp"));
  write_file(tmp.path() / "elsewhere" / "target", "keep");
  fs::create_symlink(tmp.path() / "elsewhere" / "target", dir / ("link." + dead + "-2.tmp"));
  make_old(dir / ("link." + dead + "-2.tmp"));

  EXPECT_EQ(remove_stale_temporaries(dir), 3u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{
                               "own.json." + self + "-0.tmp",
                               "live.json." + std::to_string(writer.pid()) + "-0.tmp", "notes.tmp",
                               "a.12.tmp", "folder." + dead + "-1.tmp", "elsewhere"}));
  EXPECT_EQ(read_file(tmp.path() / "elsewhere" / "target"), "keep");
  EXPECT_EQ(remove_stale_temporaries(dir), 0u);
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

TEST(RemoveStaleTemporaries, AtomicWriteClearsItsFolderFirst) {
  TempDir tmp;
  const std::string stale = "secrets.json." + std::to_string(dead_pid()) + "-0.tmp";
  write_file(tmp.path() / "secrets" / stale, "{\"token\":\"deleted\"}");
  ASSERT_TRUE(atomic_write(tmp.path() / "secrets" / "secrets.json", "{}", 0600).ok());
  EXPECT_EQ(names_in(tmp.path() / "secrets"), (std::set<std::string>{"secrets.json"}));
}

}  // namespace
}  // namespace kavro
