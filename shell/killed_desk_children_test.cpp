// shell/killed_desk_children_test.cpp
// The real kavro-desk, headless, killed with SIGKILL in the middle of each
// kind of job: every program it started (a speech engine and the recogniser
// behind it, a Python bridge, ffmpeg for a transcription or an edit) ends with
// it, and a start once the edit's output has been found still for a while
// leaves no editor output that no recording names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "audio/editor_outputs.h"
#include "base/process.h"
#include "base/rfc3339.h"
#include "base/time_format.h"
#include "base/unique_fd.h"
#include "shell/desktop_app_test_fixture.h"
#include "shell/local_stt_test_support.h"
#include "store/record_store.h"
#include "store/recording_record.h"
#include "testing/process_table.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Generous: only a program that never ends runs into it.
constexpr std::chrono::seconds kHangLimit{60};

// A WAV header for 16 kHz mono 16-bit audio of unknown length, as a stream
// writes it.
std::string streaming_wav_header() {
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  return "RIFF" + le(0xffffffff, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(0xffffffff, 4);
}

// Feeds `seconds` of audio into a named pipe once ffmpeg opens it, then
// keeps it open (ffmpeg waits for more) until it is destroyed.
class PipeFeeder {
 public:
  PipeFeeder(fs::path fifo, int seconds) : fifo_(std::move(fifo)), seconds_(seconds) {
    thread_ = std::thread([this] { run(); });
  }
  ~PipeFeeder() {
    stop_ = true;
    thread_.join();
  }
  // ffmpeg has opened the pipe: it is past its start-up output, and waits
  // for what comes through.
  bool opened() const { return opened_; }

 private:
  void run() {
    // A reader that went away fails the write; it must not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    UniqueFd fd;
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    while (!stop_ && !fd.valid() && std::chrono::steady_clock::now() < end) {
      fd.reset(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // ENXIO: no reader yet
      if (!fd.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fd.valid()) return;
    opened_ = true;
    if (seconds_ == 0) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::string audio = streaming_wav_header();
    for (int i = 0; i < 16000 * seconds_; ++i) {
      const int16_t v = static_cast<int16_t>((i * 37) % 20000 - 10000);
      audio += static_cast<char>(v & 0xff);
      audio += static_cast<char>((v >> 8) & 0xff);
    }
    for (size_t done = 0; !stop_ && done < audio.size();) {
      const ssize_t n = ::write(fd.get(), audio.data() + done, audio.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        return;  // the reader is gone
      }
    }
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fs::path fifo_;
  int seconds_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

class KilledDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    std::optional<test::LocalSttHome> home =
        test::local_stt_home(dir_, fs::path(KAVRO_FAKE_STT_SIDECAR));
    ASSERT_TRUE(home);
    env_ = std::move(home->env);
    data_ = home->data;
    runtime_ = home->runtime;
    wav_ = dir_ / "meeting.wav";
    make_audio("sine=frequency=440:duration=3", wav_);
    fifo_ = dir_ / "piped.wav";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  void make_audio(const std::string& source, const fs::path& out) {
    ProcessOptions p;
    p.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "1", out.string()};
    Result<ProcessOutput> made = run_process(p);
    ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_text : "");
  }

  // A new socket each time: a killed desk leaves its own behind.
  void start() {
    const std::string socket = (dir_ / ("control-" + std::to_string(++runs_) + ".sock")).string();
    client_ = std::make_unique<test::ControlClient>();
    desk_ = std::make_unique<test::Child>(
        test::desk_binary(), std::vector<std::string>{"--headless", "--control-socket", socket},
        env_, dir_ / ("desk-" + std::to_string(runs_)));
    ASSERT_TRUE(client_->connect(socket)) << desk_->err_text();
  }
  // A command whose answer comes when its job ends: sent, not waited for.
  void send(const std::string& cmd, Json args) {
    client_->send_line(Json{{"id", 9000 + runs_}, {"window", "main"}, {"cmd", cmd},
                            {"args", std::move(args)}}
                           .dump());
  }
  Json ok(const std::string& cmd, Json args) {
    Json answer = client_->command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // Waits until a program below the desk matches `running`.
  bool wait_for_child(const std::function<bool(const testing::ProcessEntry&)>& running) {
    return test::poll_until(
        [&] {
          for (const auto& [pid, entry] : testing::descendants(desk_->pid())) {
            if (running(entry)) return true;
          }
          return false;
        },
        kHangLimit);
  }
  // SIGKILL to the desk. Every program below it ends (a zombie has ended);
  // what still runs is named in the failure and then killed.
  void kill_desk_and_expect_no_child_left() {
    std::vector<std::pair<UniqueFd, std::string>> below;
    for (const auto& [pid, entry] : testing::descendants(desk_->pid())) {
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
      if (pidfd.valid()) below.emplace_back(std::move(pidfd), entry.cmdline);
    }
    EXPECT_FALSE(below.empty());
    client_.reset();
    desk_->signal(SIGKILL);
    EXPECT_TRUE(desk_->wait_exit(kHangLimit).has_value());
    desk_.reset();
    const auto end = std::chrono::steady_clock::now() + kHangLimit;
    for (auto& [pidfd, cmdline] : below) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{pidfd.get(), POLLIN, 0};
      const bool ended = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1;
      EXPECT_TRUE(ended) << "still running after kavro-desk was killed: " << cmdline;
      if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0u);
    }
  }
  // The editor's outputs in its folder that no recording names.
  std::vector<std::string> unnamed_outputs() {
    std::set<std::string> named;
    const AppPaths app(data_, std::nullopt, std::nullopt);
    Result<std::vector<Json>> records = store::list_store(app, store::kRecordingStore);
    EXPECT_TRUE(records.ok());
    if (records.ok()) {
      for (const Json& r : *records) {
        if (r.contains("sourcePath") && r["sourcePath"].is_string()) {
          named.insert(fs::path(r["sourcePath"].get<std::string>()).filename().string());
        }
      }
    }
    std::vector<std::string> out;
    std::error_code ec;
    const std::regex made_by_editor(".*-[0-9a-f]{32}(\\.partial)?\\.m4a");
    for (const auto& e : fs::directory_iterator(data_ / "audio-edits", ec)) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, made_by_editor) && named.count(name) == 0) out.push_back(name);
    }
    return out;
  }
  bool has_output() {
    std::error_code ec;
    return fs::directory_iterator(data_ / "audio-edits", ec) != fs::directory_iterator();
  }

  testing::TempDir dir_;
  test::Env env_;
  fs::path data_, runtime_, wav_, fifo_;
  int runs_ = 0;
  std::unique_ptr<test::Child> desk_;
  std::unique_ptr<test::ControlClient> client_;
};

bool runs(const testing::ProcessEntry& e, const std::string& word) {
  return e.cmdline.find(word) != std::string::npos;
}

// A whisper engine held at its gate.
TEST_F(KilledDeskTest, ATranscriptionsEngineEndsWithTheDesk) {
  write_file(runtime_ / "whisper.gate", (dir_ / "never").string());
  start();
  ok("local_transcription_start", {{"audioPath", wav_.string()}});
  ASSERT_TRUE(wait_for_child([](const testing::ProcessEntry& e) { return e.comm == "whisper"; }));
  kill_desk_and_expect_no_child_left();
}

// whisper-cli's stand-in runs Debian's recogniser as its own child, on twenty
// minutes of speech that it takes minutes to read: both end with the desk.
TEST_F(KilledDeskTest, AnEnginesOwnChildEndsWithTheDesk) {
  KAVRO_REQUIRE_PROGRAMS("flite", "pocketsphinx_continuous");
  fs::remove(runtime_ / "whisper");
  fs::create_symlink(KAVRO_WHISPER_SHIM, runtime_ / "whisper");
  write_file(dir_ / "said.txt",
             "Please send your comments about the report by Friday afternoon. "
             "Let us meet again next Monday at ten in the morning.");
  ProcessOptions f;
  f.argv = {"flite", "-f", (dir_ / "said.txt").string(), "-o", (dir_ / "said.wav").string()};
  ASSERT_TRUE(run_process(f)->status.success());
  const fs::path speech = dir_ / "speech.wav";
  ProcessOptions loop;
  loop.argv = {"ffmpeg", "-v", "error", "-y", "-stream_loop", "150", "-i",
               (dir_ / "said.wav").string(), "-c", "copy", speech.string()};
  ASSERT_TRUE(run_process(loop)->status.success());
  start();
  ok("local_transcription_start", {{"audioPath", speech.string()}});
  ASSERT_TRUE(
      wait_for_child([](const testing::ProcessEntry& e) { return runs(e, "pocketsphinx"); }));
  kill_desk_and_expect_no_child_left();
}

// The MLX engine's slot with Debian's python3 and a bridge script that waits.
TEST_F(KilledDeskTest, APythonBridgeEndsWithTheDesk) {
  const fs::path resources = dir_ / "resources";
  write_file(resources / "mlx_transcribe.py", "import time\ntime.sleep(3600)\n");
  env_["KAVRO_RESOURCE_DIR"] = resources.string();
  env_["KAVRO_MLX_PYTHON"] = "/usr/bin/python3";
  write_file(data_ / "local-asr-models" / "mlx" / "whisper-large-v3-turbo" / ".ready", "");
  start();
  ok("local_transcription_start",
     {{"audioPath", wav_.string()}, {"options", {{"providerConfig", {{"provider", "mlx"}}}}}});
  ASSERT_TRUE(
      wait_for_child([](const testing::ProcessEntry& e) { return runs(e, "mlx_transcribe.py"); }));
  kill_desk_and_expect_no_child_left();
}

// An audio conversion held by its input: ffmpeg reads a named pipe that
// gives nothing.
TEST_F(KilledDeskTest, ATranscriptionsFfmpegEndsWithTheDesk) {
  start();
  ok("local_transcription_start", {{"audioPath", fifo_.string()}});
  ASSERT_TRUE(wait_for_child([](const testing::ProcessEntry& e) { return e.comm == "ffmpeg"; }));
  PipeFeeder feeder(fifo_, 0);
  ASSERT_TRUE(test::poll_until([&] { return feeder.opened(); }, kHangLimit));
  kill_desk_and_expect_no_child_left();
}

// An edit that has begun its output when the desk is killed, as a new
// recording and as the new audio of a recording: ffmpeg ends with the desk,
// and after a start once the output has lain still no output is left that no
// recording names.
TEST_F(KilledDeskTest, AnEditEndsWithTheDeskAndLeavesNoUnnamedOutput) {
  const AppPaths app(data_, std::nullopt, std::nullopt);
  ASSERT_TRUE(store::save_store_value(app, store::kRecordingStore,
                                      Json{{"id", "local:piped"},
                                           {"title", "Piped"},
                                           {"sourcePath", fifo_.string()},
                                           {"status", "completed"},
                                           {"createdAt", "2025-01-01T00:00:00.000Z"}})
                  .ok());
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
  } cases[] = {
      {"a trim into a new recording", "audio_editor_trim",
       Json{{"source", fifo_.string()}, {"startSec", 0}, {"endSec", 60}}},
      {"a replacement of a recording's audio", "audio_editor_enhance_voice",
       Json{{"source", "local:piped"}, {"overwrite", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    send(c.cmd, c.args);
    ASSERT_TRUE(wait_for_child([](const testing::ProcessEntry& e) { return e.comm == "ffmpeg"; }));
    {
      PipeFeeder feeder(fifo_, 10);
      ASSERT_TRUE(test::poll_until([&] { return has_output(); }, kHangLimit));
      kill_desk_and_expect_no_child_left();
    }
    // The next start leaves the job's output: no start has found it before,
    // and one that another installation on a shared vault is writing looks
    // the same.
    start();
    ASSERT_TRUE(test::poll_until(
        [&] { return desk_->out_text().find(" starting") != std::string::npos; }, kHangLimit))
        << desk_->out_text();
    EXPECT_EQ(unnamed_outputs().size(), 1u) << ::testing::PrintToString(unnamed_outputs());
    client_.reset();
    desk_->signal(SIGTERM);
    EXPECT_TRUE(desk_->wait_exit(kHangLimit).has_value());
    // Once this installation has found it still for two hours, a start
    // tidies it away. The desk's clock cannot be moved: what the last start
    // found is dated two hours back instead.
    const fs::path seen = data_ / audio_editor::kPartialsSeenStore / "index.json";
    std::vector<Json> found = store::read_array(seen).value_or(std::vector<Json>());
    ASSERT_EQ(found.size(), 1u);
    for (Json& row : found) {
      Result<Rfc3339Time> at = parse_rfc3339(row.value("seenAt", ""));
      ASSERT_TRUE(at.ok()) << row.dump();
      row["seenAt"] = rfc3339_utc_millis(
          std::chrono::time_point_cast<WallTime::duration>(at->instant - std::chrono::hours(2)));
    }
    ASSERT_TRUE(store::write_array(seen, found).ok());
    start();
    EXPECT_TRUE(test::poll_until([&] { return unnamed_outputs().empty(); }, kHangLimit))
        << ::testing::PrintToString(unnamed_outputs());
    EXPECT_EQ(ok("local_transcription_get", {{"id", "local:piped"}})["sourcePath"],
              fifo_.string());
    client_.reset();
    desk_->signal(SIGTERM);
    EXPECT_TRUE(desk_->wait_exit(kHangLimit).has_value());
    desk_.reset();
  }
}

}  // namespace
}  // namespace kavro::shell
