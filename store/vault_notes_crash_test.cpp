// store/vault_notes_crash_test.cpp
// A child renames notes in a loop (single saves and batches) and is killed at
// random points. After each kill and the start-up repair, every note whose
// save was answered reads back its latest answered text (or the one being
// saved when the kill came), and the vault holds exactly one file per note.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "store/launch_repair.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_notes.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::vault {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::TempDir;

constexpr int kNotes = 3;
const char* const kTitles[] = {"Plan", "Plan B", "Weekly", "Plan"};

std::string note_id(int k) { return "note:" + std::to_string(k) + "f00d"; }

// The text of version `v` of note `k`; long enough that a kill often lands
// inside a write.
std::string note_text(int k, std::uint64_t v) {
  return "note " + std::to_string(k) + " version " + std::to_string(v) + "\n" +
         std::string(4096, static_cast<char>('a' + v % 26));
}

// (note, version) of a text note_text made.
std::pair<int, std::uint64_t> parse_text(const std::string& text) {
  int k = -1;
  unsigned long long v = 0;
  if (std::sscanf(text.c_str(), "note %d version %llu", &k, &v) != 2) return {-1, 0};
  return {k, v};
}

VaultNote version_of(int k, std::uint64_t v) {
  return {note_id(k), kTitles[(v / kNotes + static_cast<std::uint64_t>(k)) % 4], note_text(k, v)};
}

// Child: from version `first` on, saves one note (versions 0, 1 mod 3) or
// all three in a batch (2 mod 3), reporting each answered note as "k v\n" on
// `ack_fd`, until it is killed.
[[noreturn]] void run_renamer(const AppPaths& app, std::uint64_t first, int ack_fd) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1738311309)));
  auto ack = [&](int k, std::uint64_t v) {
    const std::string line = std::to_string(k) + " " + std::to_string(v) + "\n";
    if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  for (std::uint64_t v = first;; v += kNotes) {
    if ((v / kNotes) % 3 == 2) {
      std::vector<VaultNote> batch;
      for (int k = 0; k < kNotes; ++k) batch.push_back(version_of(k, v + k));
      Result<VaultBatchSummary> summary = vault_write_notes(app, batch, nullptr, clock);
      if (!summary.ok() || summary->failed != 0) _exit(2);
      for (int k = 0; k < kNotes; ++k) ack(k, v + k);
    } else {
      const int k = static_cast<int>((v / kNotes) % kNotes);
      if (!vault_write_note(app, version_of(k, v + k), clock).ok()) _exit(3);
      ack(k, v + k);
    }
  }
}

TEST(VaultNotesCrash, KilledRenamesLoseNoAnsweredNoteAndLeaveOneFileEach) {
  TempDir tmp;
  const AppPaths app = AppPaths::under(tmp.path());
  const fs::path vault = tmp.path() / "Vault";
  ASSERT_TRUE(write_vault_config(app, {true, vault.string()}).ok());
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1738311309)));
  std::mt19937 random(13);
  std::map<int, std::uint64_t> answered;  // note -> latest answered (or found) version
  std::uint64_t next = 0;
  int interrupted = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_renamer(app, next, fds[1]);
    }
    ::close(fds[1]);
    FILE* acks = ::fdopen(fds[0], "r");
    std::uint64_t issued_up_to = next;
    auto take_ack = [&]() -> bool {
      int k = 0;
      unsigned long long v = 0;
      if (std::fscanf(acks, "%d %llu", &k, &v) != 2) return false;
      answered[k] = std::max<std::uint64_t>(answered[k], v);
      issued_up_to = std::max<std::uint64_t>(issued_up_to, v);
      return true;
    };
    for (int wanted = 1 + static_cast<int>(random() % 4); wanted > 0; --wanted) {
      ASSERT_TRUE(take_ack());
    }
    ::usleep(random() % 4000);  // somewhere into a later save
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "renamer failed: " << status;
    while (take_ack()) {
    }
    ::fclose(acks);

    // The next start.
    store::LaunchRepair repair = store::repair_on_launch(app, clock);
    EXPECT_TRUE(repair.problems.empty()) << repair.problems[0];
    interrupted += repair.temporaries_removed > 0 ? 1 : 0;

    Result<fs::path> index_file = store::local_store_path(app, kVaultNotesStore);
    ASSERT_TRUE(index_file.ok());
    Result<std::vector<Json>> rows = store::read_array(*index_file);
    ASSERT_TRUE(rows.ok()) << rows.error();
    std::set<std::string> indexed;
    for (const Json& row : *rows) {
      ASSERT_FALSE(row.contains("strays")) << row.dump();
      indexed.insert(row["fileName"].get<std::string>());
    }
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(vault)) files.insert(e.path().filename());
    EXPECT_EQ(files, indexed);
    for (int k = 0; k < kNotes; ++k) {
      Result<std::optional<std::string>> text = vault_read_note(app, note_id(k));
      ASSERT_TRUE(text.ok());
      if (!answered.count(k)) continue;
      ASSERT_TRUE(text->has_value()) << "note " << k << " lost; answered " << answered[k];
      const auto [found_k, found_v] = parse_text(**text);
      EXPECT_EQ(found_k, k);
      EXPECT_GE(found_v, answered[k]) << "note " << k << " went back";
      answered[k] = found_v;
      issued_up_to = std::max(issued_up_to, found_v);
    }
    EXPECT_EQ(rows->size(), answered.size());
    for (const auto& e : fs::directory_iterator(index_file->parent_path())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    next = (issued_up_to / kNotes + 2) * kNotes;
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kNotes));
  std::printf("kills that left a temporary for the start-up sweep: %d of 50\n", interrupted);
}

}  // namespace
}  // namespace kavro::vault
