// base/atomic_file_test.cpp
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/path_text.h"
#include "base/stale_temporaries.h"
#include "testing/temp_dir.h"

// The current environment is copied for the spawned probe, with one entry added.
extern char** environ;

namespace kavro {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// umask can only be read by setting it, so it is set to 0 and then restored to the old value.
mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // Only names ending in ".tmp" are counted; atomic_write's temporaries always end so.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) names.push_back(n);
  }
  return names;
}

// Names of files created in a folder, seen through inotify.
class CreatedNames {
 public:
  explicit CreatedNames(const fs::path& dir) {
    // Non-blocking, so take() stops when the queue of pending events is empty instead of waiting.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreatedNames() { ::close(fd_); }
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // With IN_NONBLOCK an empty queue fails with EAGAIN, which ends the loop.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Events without a name carry len 0 and are skipped.
        if (ev->len > 0) names.emplace_back(ev->name);
        // Each event takes its header plus len bytes of name, so the next event starts there.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

// Runs in a fresh copy of this test program (see FirstWriteOfAProcess...):
// there no write has taken a staging number yet. Returns an exit code.
int first_write_probe(const fs::path& dir) {
  // In a fresh process the first write takes seq 0, so this is exactly the temporary's name it
  // will choose.
  const std::string stale = "target.json." + std::to_string(::getpid()) + "-0.tmp";
  // A stale temporary of the same name, left as a link to a file elsewhere.
  write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / stale);
  // Watching starts after the setup, so only what atomic_write creates is recorded.
  CreatedNames created(dir);
  if (!atomic_write(dir / "target.json", "new", 0600).ok()) return 10;
  std::vector<std::string> names = created.take();
  // Exactly one creation, the temporary itself: the target appears by rename, which inotify does
  // not report as a creation.
  if (names.size() != 1 || names[0] != stale) return 11;
  // The link's destination must be untouched, so the stale link was removed, not written through.
  if (read_file(dir / "elsewhere") != "keep") return 12;
  struct stat st {};
  // lstat does not follow links, so this checks that the target itself is a regular file.
  if (::lstat((dir / "target.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 13;
  if ((st.st_mode & 0777) != (0600 & ~current_umask())) return 14;
  if (read_file(dir / "target.json") != "new") return 15;
  if (fs::exists(dir / stale)) return 16;
  return 0;
}

// When started with KAVRO_ATOMIC_WRITE_PROBE set, this program runs the probe
// before main and exits with its code.
const int kProbeHook = [] {
  // _exit leaves before the test runner's main ever runs, and the exit code names the probe step
  // that failed.
  if (const char* dir = std::getenv("KAVRO_ATOMIC_WRITE_PROBE")) _exit(first_write_probe(dir));
  return 0;
}();

TEST(AtomicWrite, FirstWriteOfAProcessUsesSequenceZeroAndReplacesAStaleTemporary) {
  TempDir tmp;
  std::string env_entry = "KAVRO_ATOMIC_WRITE_PROBE=" + tmp.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  // A new process from the same program file starts with its staging counter at 0, which this
  // process can no longer give.
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "probe step that failed";
}

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  TempDir tmp;
  fs::path target = tmp / "index.json";
  // Old content longer than the new checks that nothing of it is left behind.
  write_file(target, "a much longer old content");
  ASSERT_TRUE(atomic_write(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  // Writing zero bytes still leaves an existing, empty file.
  ASSERT_TRUE(atomic_write(target, "").ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(AtomicWrite, CreatesMissingFolders) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "c" / "index.json";
  ASSERT_TRUE(atomic_write(target, "[]").ok());
  EXPECT_EQ(read_file(target), "[]");
}

TEST(AtomicWrite, BareFileNameGoesToTheWorkingFolder) {
  TempDir tmp;
  fs::path before = fs::current_path();
  // The working folder is process-wide, so it is restored before any assertion can return early.
  fs::current_path(tmp.path());
  Status s = atomic_write("bare.json", "x");
  fs::current_path(before);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(read_file(tmp / "bare.json"), "x");
}

TEST(AtomicWrite, ModeLessUmaskIsHonoured) {
  TempDir tmp;
  const mode_t mask = current_umask();
  struct Case {
    const char* name;
    mode_t mode;
  } cases[] = {{"secret.key", 0600}, {"default.json", 0666}, {"shared.json", 0644}};
  for (const auto& c : cases) {
    fs::path target = tmp / c.name;
    write_file(target, "old");
    // The old file is given every permission bit so that any bits carried over would show.
    fs::permissions(target, fs::perms::all);  // the old file's bits do not carry over
    ASSERT_TRUE(atomic_write(target, "v", c.mode).ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "default.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // the default mode
}

TEST(AtomicWrite, PathsWithoutParentOrFileName) {
  TempDir tmp;
  struct Case {
    fs::path target;
    const char* message;
  } cases[] = {
      {"", "Write target has no parent directory"},
      {"/", "Write target has no parent directory"},
      {tmp / "dir/", "Write target has no file name"},
      {tmp / "dir" / ".", "Write target has no file name"},
      {tmp / "dir" / "..", "Write target has no file name"},
  };
  for (const auto& c : cases) {
    Status s = atomic_write(c.target, "x");
    EXPECT_EQ(s.message(), c.message) << c.target;
  }
}

TEST(AtomicWrite, FolderThatCannotBeCreatedGivesTheSystemText) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  Status s = atomic_write(tmp / "file" / "sub" / "index.json", "x");
  // The operating system reports ENOTDIR (20) when a path component is a plain file.
  EXPECT_EQ(s.message(), "Not a directory (os error 20)");
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir tmp;
  fs::path target = tmp / "index.json";
  // A non-empty folder at the target's path makes the rename fail with EISDIR (21).
  write_file(target / "inside", "keep");  // the target is a non-empty folder
  Status s = atomic_write(target, "x");
  EXPECT_EQ(s.message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir tmp;
  fs::path target = tmp / "index.json";
  write_file(target, "old");
  // The child may write at most 8 bytes per file: its write of 64 fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Status s = atomic_write(target, std::string(64, 'x'));
    // _exit skips the test runner's exit handlers inside the child.
    _exit(s.message() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(AtomicWrite, ConcurrentWritesUseDistinctTemporaryNames) {
  TempDir tmp;
  fs::path target = tmp / "index.json";
  CreatedNames created(tmp.path());
  constexpr int kThreads = 4, kWrites = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_TRUE(atomic_write(target, "t" + std::to_string(t)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> names = created.take();
  names.erase(std::remove(names.begin(), names.end(), "index.json"), names.end());
  std::set<std::string> distinct(names.begin(), names.end());
  // Four threads writing twenty times each must create 80 temporaries, each with a distinct name.
  EXPECT_EQ(names.size(), size_t{kThreads * kWrites});
  EXPECT_EQ(distinct.size(), names.size());
  const std::regex pattern("index\\.json\\." + std::to_string(::getpid()) + "-[0-9]+\\.tmp");
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, pattern)) << n;
  // Which thread wrote last is not known, so only the shared first character is checked.
  EXPECT_EQ(read_file(target).substr(0, 1), "t");
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

std::string repeated(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Target names at and around the usual 255-byte limit: a vault note name is
// up to 240 bytes plus ".md".
const std::vector<std::string>& long_names() {
  static const std::vector<std::string> names = {
      repeated("a", 225) + ".md",         // 228 bytes
      repeated("a", 240) + ".md",         // 243
      repeated("a", 252) + ".md",         // 255, the longest a file may have
      repeated("会", 80) + ".md",         // 243
      repeated("会", 84) + ".md",         // 255
      repeated("😀", 60) + ".md",          // 243
      repeated("😀", 63) + ".md",          // 255
      "x" + repeated("😀", 62) + ".md",    // 252, a cut inside an emoji
      "ab" + repeated("会", 83) + ".md",  // 254, a cut inside a CJK character
      repeated("\xff", 84) + ".md",       // 87 bytes, 255 once made UTF-8
  };
  return names;
}

TEST(TemporaryName, FitsTheLimitAndStaysKnownToTheSweep) {
  const pid_t pids[] = {1, 12345, 999999, 4194304};  // 4194304: the largest pid Linux gives
  // The largest seq gives a 20-digit number and so the longest suffix.
  const std::uint64_t seqs[] = {0, 9, 99, 18446744073709551615ull};
  for (const std::string& name : long_names()) {
    // Names are compared in the lossy UTF-8 form that temporary_name itself uses.
    const std::string text = utf8_lossy(name);
    for (pid_t pid : pids) {
      for (std::uint64_t seq : seqs) {
        const std::string suffix = "." + std::to_string(pid) + "-" + std::to_string(seq) + ".tmp";
        const std::string temp = temporary_name(name, pid, seq, 255);
        SCOPED_TRACE(temp);
        EXPECT_LE(temp.size(), 255u);
        EXPECT_TRUE(is_valid_utf8(temp));
        // The sweep must still read the writer's pid from the end of a shortened name.
        EXPECT_EQ(temporary_writer_pid(temp), pid);
        ASSERT_TRUE(temp.ends_with(suffix));
        const std::string kept = temp.substr(0, temp.size() - suffix.size());
        EXPECT_FALSE(kept.empty());
        EXPECT_TRUE(text.starts_with(kept));
        // Cut only when it must be, and then by no more than one character.
        if (text.size() + suffix.size() <= 255)
          EXPECT_EQ(kept, text);
        else
          EXPECT_GT(kept.size() + suffix.size(), 255u - 4);
      }
    }
  }
  // A limit too small for the suffix still keeps one whole character.
  EXPECT_EQ(temporary_name(repeated("会", 10), 4194304, 7, 14), "会.4194304-7.tmp");
  EXPECT_EQ(temporary_name("index.json", 812, 0, 255), "index.json.812-0.tmp");
}

TEST(AtomicWrite, TargetsUpToTheNameLimitAreWritten) {
  TempDir tmp;
  // Enough earlier writes that the sequence number has several digits.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(atomic_write(tmp / "warm-up", "x").ok());
  for (const std::string& name : long_names()) {
    SCOPED_TRACE(name);
    const fs::path target = tmp / name;
    Status written = atomic_write(target, "# " + name);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(read_file(target), "# " + name);
  }
  // No temporaries remain after the long names are written, shortened names included.
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(ReadWholeFile, MissingFolderAndContents) {
  TempDir tmp;
  Result<std::optional<std::string>> missing = read_whole_file(tmp / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // The open of a folder succeeds read-only, and the read that follows fails with EISDIR (21).
  EXPECT_EQ(read_whole_file(tmp.path()).error(), "Is a directory (os error 21)");

  std::string bytes(200000, '\0');
  // 7 is odd, so i * 7 modulo 256 runs through every byte value, NUL included, once in each 256
  // bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(tmp / "data", bytes);
  Result<std::optional<std::string>> read = read_whole_file(tmp / "data");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, bytes);
}

}  // namespace
}  // namespace kavro
