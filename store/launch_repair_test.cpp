// store/launch_repair_test.cpp
// The start-up sweep: killed writers' temporaries go from every folder the
// program writes, the rest stays; and after secret writers killed at random,
// the next start leaves no temporary and no copy of a deleted secret.
#include "store/launch_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>

#include "store/secrets_file.h"
#include "store/vault_config.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::store {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

FakeClock fixed_clock() {
  return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1738311309)));
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child exits at once and is reaped, so the returned pid belongs to no running process until
  // the system reuses it.
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Every *.tmp below `root`, as paths relative to it.
std::set<std::string> temporaries_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().ends_with(".tmp")) {
      found.insert(fs::relative(e.path(), root).string());
    }
  }
  return found;
}

// One stale temporary named for a dead pid is planted in each swept folder. Two temporaries must
// survive: one named for this live process in a swept folder, and one in Vault/Notes/deep, which
// is not swept.
TEST(LaunchRepair, SweepsEveryFolderTheProgramWrites) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const fs::path data = tmp.path() / "data";
  const fs::path vault = tmp.path() / "Vault";
  // Turns the vault on with folder "Vault", so vault_user_dir gives a path and the vault-side
  // folders are swept.
  ASSERT_TRUE(vault::write_vault_config(app, {true, vault.string()}).ok());
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const fs::path stale_in[] = {
      data,
      data / "local-todos",
      data / "secrets",
      data / "local-vault",
      data / "vault" / "Journal",
      data / "live-translations" / "recovery" / "session-1",
      data / "recordings" / "card",
      vault,
      vault / "Tasks",
      vault / "Recordings" / "session-2",
      vault / "Transcriptions",
  };
  for (const fs::path& folder : stale_in) {
    write_file(folder / ("index.json." + dead + "-0.tmp"), "{\"token\":\"deleted\"}");
    // Dated back so that a process that reused the pid since cannot keep it.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ("index.json." + dead + "-0.tmp")).c_str(), old, 0),
              0);
    write_file(folder / "keep.md", "kept");
  }
  // Named for the running test process, so it counts as a write in flight and must stay.
  write_file(data / "local-todos" / ("index.json." + live + "-7.tmp"), "a write in flight");
  write_file(vault / "Notes" / "deep" / ("user.md." + dead + "-0.tmp"), "not a folder we write");

  FakeClock clock = fixed_clock();
  LaunchRepair report = repair_on_launch(app, clock);
  EXPECT_TRUE(report.problems.empty());
  // Exactly one removal for each planted file shows that nothing else was counted.
  EXPECT_EQ(report.temporaries_removed, std::size(stale_in));
  EXPECT_EQ(temporaries_below(tmp.path()),
            (std::set<std::string>{"data/local-todos/index.json." + live + "-7.tmp",
                                   "Vault/Notes/deep/user.md." + dead + "-0.tmp"}));
  for (const fs::path& folder : stale_in) EXPECT_EQ(read_file(folder / "keep.md"), "kept");
}

// Child: sets and erases one secret per round (big enough that a kill often
// lands inside a write), reporting each answered erase as "n\n".
[[noreturn]] void run_secret_writer(const fs::path& folder, int first, int ack_fd) {
  secrets::SecretFileBackend backend(folder);
  const std::string filler(256 * 1024, 'f');
  for (int n = first;; ++n) {
    if (!backend.write("filler", filler).ok()) _exit(2);
    if (!backend.write("token", "deleted-secret-" + std::to_string(n) + "!").ok()) _exit(3);
    if (!backend.erase("token").ok()) _exit(4);
    const std::string line = std::to_string(n) + "\n";
    // A number is acknowledged only after its erase succeeded, so every number the parent reads
    // names a secret that must be gone.
    if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
}

// Each of 30 rounds starts a writer, waits for its first acknowledgement, sleeps up to 20 ms and
// kills it. The round then collects the remaining acknowledgements, runs the repair and checks
// that no temporary and no erased secret is left.
TEST(LaunchRepair, KilledSecretWritersLeaveNoTemporaryOrDeletedSecretAfterTheNextStart) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const fs::path folder = tmp.path() / "data" / secrets::kSecretFileFolder;
  FakeClock clock = fixed_clock();
  std::mt19937 random(31);
  std::set<int> erased;
  int next = 0;
  int left_behind = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_secret_writer(folder, next, fds[1]);
    }
    ::close(fds[1]);
    FILE* acks = ::fdopen(fds[0], "r");
    int n = 0;
    // Blocks until at least one erase has completed, so each round has at least one secret to
    // check.
    ASSERT_EQ(std::fscanf(acks, "%d", &n), 1);
    erased.insert(n);
    ::usleep(random() % 20000);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: " << status;
    while (std::fscanf(acks, "%d", &n) == 1) erased.insert(n);
    ::fclose(acks);
    // The next writer starts two past the highest acknowledged number. The number just after it
    // may have been stored but not erased when the kill came, so it is never reused and never
    // checked.
    next = *erased.rbegin() + 2;

    // Counts the kills that left a temporary before the repair. The final print shows how often a
    // kill landed inside a write.
    left_behind += temporaries_below(folder).empty() ? 0 : 1;
    // The next start.
    LaunchRepair report = repair_on_launch(app, clock);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(temporaries_below(tmp.path()), std::set<std::string>());
    // Only the secret file itself may remain in the folder.
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename(), secrets::kSecretFileName);
      const std::string text = read_file(e.path());
      for (int gone : erased) {
        EXPECT_EQ(text.find("deleted-secret-" + std::to_string(gone) + "!"), std::string::npos)
            << gone;
      }
    }
  }
  std::printf("kills that left a temporary in secrets/: %d of 30\n", left_behind);
}

}  // namespace
}  // namespace kavro::store
