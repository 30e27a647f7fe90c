// store/store_crash_test.cpp
// A writer killed at any moment leaves the store file complete: it always
// parses and holds exactly the records of the saves that had finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "store/json_text.h"
#include "store/record_store.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;

constexpr char kCrashStore[] = "local-transcriptions";

// The n-th record the writer saves; large enough that a kill often lands in
// the middle of a write.
Json record(size_t n) {
  return Json{{"id", std::to_string(n)},
              {"createdAt", "2025-01-31T08:15:09.007Z"},
              {"text", std::string(512, static_cast<char>('a' + n % 26))}};
}

// Child: appends records from the current count on, reporting each finished
// save with one byte on `ack_fd`, until it is killed.
[[noreturn]] void run_writer(const AppPaths& app, const fs::path& file, int ack_fd) {
  Result<std::vector<Json>> current = read_array(file);
  if (!current.ok()) _exit(3);
  for (size_t n = current->size();; ++n) {
    if (!save_store_value(app, kCrashStore, record(n)).ok()) _exit(2);
    const char b = 1;
    if (::write(ack_fd, &b, 1) != 1) _exit(4);
  }
}

TEST(StoreCrash, KilledWritersAlwaysLeaveACompleteStore) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  Result<fs::path> file = local_store_path(app, kCrashStore);
  ASSERT_TRUE(file.ok());
  std::mt19937 random(2025);
  size_t finished = 0;  // saves known to have completed
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(app, *file, fds[1]);
    }
    ::close(fds[1]);
    char b;
    for (int wanted = 1 + static_cast<int>(random() % 5); wanted > 0; --wanted) {
      ASSERT_EQ(::read(fds[0], &b, 1), 1);
      ++finished;
    }
    // Let the next write get a random distance in before the kill.
    for (unsigned spin = random() % 300000; spin > 0; --spin) asm volatile("" ::: "memory");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: " << status;
    while (::read(fds[0], &b, 1) == 1) ++finished;  // saves acknowledged before the kill
    ::close(fds[0]);

    Result<Json> stored = parse_json_text(read_file(*file));
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_TRUE(stored->is_array());
    // Every finished save is there; at most one more finished unacknowledged.
    ASSERT_GE(stored->size(), finished);
    ASSERT_LE(stored->size(), finished + 1);
    for (size_t n = 0; n < stored->size(); ++n) ASSERT_EQ((*stored)[n], record(n)) << n;
    finished = stored->size();
  }
  // Only the store file and temporaries of killed writes are in the folder.
  int interrupted = 0;
  for (const auto& e : fs::directory_iterator(file->parent_path())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "index.json" || name.ends_with(".tmp")) << name;
    interrupted += name.ends_with(".tmp") ? 1 : 0;
  }
  std::printf("writes interrupted between create and rename: %d of 50\n", interrupted);
}

}  // namespace
}  // namespace kavro::store
