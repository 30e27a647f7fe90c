// base/child_writes_test.cpp
// Writes from a child process over real files, pipes and a FIFO nobody reads
// (a place whose write never ends, as a file system that hangs).
#include "base/child_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/process_table.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Waits for `fd` to be readable (data or its end); false after a minute.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 60'000) > 0;
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// This process's children that write for it: those made by write_from_child.
std::vector<pid_t> writer_children() {
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : testing::process_table()) {
    if (entry.ppid == ::getpid() && entry.comm == "kavro-write") out.push_back(pid);
  }
  return out;
}

TEST(WriteFromChildTest, WritesEachPieceInOrderWhereItsPlaceTakesItAndSkipsAFailedPlace) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const fs::path file = dir / "kavro-2025-03-07.log";
  const mode_t old_mask = ::umask(022);
  const std::vector<PlacedBytes> writes = {
      {{write_end.get(), {}}, "a"}, {{-1, dir / "missing" / "x.log"}, "lost"},
      {{-1, file}, "b\n"},          {{-1, file}, "c\n"},
      {{write_end.get(), {}}, "d"},
  };
  EXPECT_EQ(write_from_child(writes, 60s), ChildWrites::kDone);
  ::umask(old_mask);
  write_end.reset();
  EXPECT_EQ(read_available(read_end.get()), "ad");
  EXPECT_EQ(testing::read_file(file), "b\nc\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(writer_children().empty()) << "the finished child is reaped";
}

// A place that never takes its bytes holds the child, never the caller, and
// the child holds none of the caller's descriptors meanwhile: neither one it
// was not asked to write to (a socket of the program's kept open would
// outlive the program) nor one whose pieces it has written (a reader of the
// program's output would wait for the child). Once the place takes them, the
// bytes land; a signal ends the child whatever handler the caller has.
TEST(WriteFromChildTest, AStuckPlaceHoldsOnlyTheChild) {
  struct Case {
    const char* name;
    bool release;  // the FIFO gets a reader; otherwise the child gets SIGTERM
  };
  for (const Case c :
       {Case{"the place takes the bytes later", true}, Case{"the child is signalled", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path fifo = dir / "nobody-reads";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Inheritable on purpose: only the child's own closing keeps them from it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd held_read(fds[0]);
    UniqueFd held_write(fds[1]);
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd output_read(fds[0]);
    UniqueFd output_write(fds[1]);
    // Reads answer what is there, never wait: the waits are wait_readable's.
    for (const UniqueFd* fd : {&held_read, &output_read}) {
      ASSERT_EQ(::fcntl(fd->get(), F_SETFL, O_NONBLOCK), 0);
    }
    struct sigaction caught {
    }, before{};
    caught.sa_handler = [](int) {};
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &caught, &before), 0);

    const std::vector<PlacedBytes> writes = {{{output_write.get(), {}}, "on the output\n"},
                                             {{-1, fifo}, "last line\n"}};
    EXPECT_EQ(write_from_child(writes, 100ms), ChildWrites::kLeftRunning);
    ::sigaction(SIGTERM, &before, nullptr);

    held_write.reset();
    ASSERT_TRUE(wait_readable(held_read.get()));
    EXPECT_EQ(read_available(held_read.get()), "") << "the child kept the caller's descriptor";
    output_write.reset();
    std::string output;
    while (wait_readable(output_read.get())) {
      const std::string more = read_available(output_read.get());
      if (more.empty()) break;  // its end: no writer is left
      output += more;
    }
    EXPECT_EQ(output, "on the output\n");
    const std::vector<pid_t> children = writer_children();
    ASSERT_EQ(children.size(), 1u);
    int status = 0;
    if (c.release) {
      UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
      ASSERT_EQ(::waitpid(children[0], &status, 0), children[0]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_available(reader.get()), "last line\n");
    } else {
      ASSERT_EQ(::kill(children[0], SIGTERM), 0);
      ASSERT_EQ(::waitpid(children[0], &status, 0), children[0]);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
  }
}

}  // namespace
}  // namespace kavro
