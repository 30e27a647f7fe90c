// shell/shared_vault_desk_test.cpp
// Two installations of the real kavro-desk (--headless, control socket; two
// application-data folders) whose vault is one folder, as on a new computer
// or a reinstall pointed at an existing vault. Each makes clips with the
// audio editor and the machine's ffmpeg (a trim, and an enhancement saved over
// its recording's audio); however often either starts, also with its
// recordings store damaged, every clip stays and plays, and so does an output
// that a third installation is writing into the vault meanwhile, whatever
// its file's time says.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/http_client.h"
#include "base/process.h"
#include "shell/desktop_app_test_fixture.h"
#include "shell/live_session_test_support.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

// One installation: its own home, data folder and ffmpeg runtime.
class Installation {
 public:
  Installation(const std::string& name, const fs::path& vault) : name_(name), vault_(vault) {
    env_ = test::private_env(dir_);
    data_ = fs::path(*env_["XDG_DATA_HOME"]) / "com.kavro.tolvimark";
    const AppPaths app(data_, std::nullopt, std::nullopt);
    const fs::path runtime = *stt::runtime_dir(app, stt::runtime_version_key());
    fs::create_directories(runtime);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      fs::create_symlink(*testing::find_program(tool), runtime / tool);
    }
  }
  ~Installation() { stop(); }

  void start() {
    const fs::path socket = dir_ / ("control-" + std::to_string(++runs_) + ".sock");
    client_ = std::make_unique<ControlClient>();
    desk_ = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", socket.string()}, env_,
        dir_ / ("desk-" + std::to_string(runs_)));
    ASSERT_TRUE(desk_->started());
    ASSERT_TRUE(client_->connect(socket)) << desk_->err_text();
  }
  void stop() {
    if (!desk_) return;
    client_.reset();
    desk_->signal(SIGTERM);
    EXPECT_EQ(desk_->wait_exit(std::chrono::seconds(60)), 0) << desk_->err_text();
    desk_.reset();
  }
  // Starts, lets the start-up finish (a command is answered) and stops.
  void start_and_stop() {
    start();
    ok("get_app_info");
    stop();
  }
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Json answer = client_->command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << name_ << " " << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }

  // Turns the vault on and makes two clips from a recording of its own: a
  // trim, and a trim whose audio an enhancement then replaced. Answers the
  // clips' records.
  // The recording is written here, not by a run of ffmpeg, and at 16 kHz
  // (the rate of speech): on a loaded machine each run of ffmpeg is what
  // these tests wait for, and a recording at 44.1 kHz costs each edit a
  // third more than one at 16 kHz.
  std::vector<Json> make_clips() {
    const fs::path wav = dir_ / "meeting.wav";
    test::write_tone_wav(wav, 440, 0.5, 3, 16000);
    start();
    ok("vault_config_save", {{"config", {{"enabled", true}, {"path", vault_.string()}}}});
    const Json trimmed =
        ok("audio_editor_trim", {{"source", wav.string()}, {"startSec", 0}, {"endSec", 2}});
    const Json second =
        ok("audio_editor_trim", {{"source", wav.string()}, {"startSec", 1}, {"endSec", 3}});
    const Json enhanced =
        ok("audio_editor_enhance_voice", {{"source", second.value("id", "")}, {"overwrite", true}});
    EXPECT_EQ(enhanced.value("id", ""), second.value("id", ""));
    EXPECT_NE(enhanced.value("sourcePath", ""), second.value("sourcePath", ""));
    EXPECT_FALSE(fs::exists(second.value("sourcePath", "")));  // the replace removed it
    stop();
    return {trimmed, enhanced};
  }

  // With the desk running: the clip of `record` is served whole, and it is
  // audio ffprobe reads a duration from.
  void expect_plays(const Json& record) {
    SCOPED_TRACE(name_ + " " + record.value("sourcePath", ""));
    const Json url = ok("local_transcription_audio_url", {{"id", record["id"]}});
    ASSERT_TRUE(url.is_string()) << url.dump();
    Result<HttpResponse> got = HttpClient().fetch(HttpRequest{.url = url.get<std::string>()});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->head.status, 200) << got->body;
    const fs::path clip = record["sourcePath"].get<std::string>();
    EXPECT_EQ(got->body, testing::read_file(clip));
    ProcessOptions probe;
    probe.argv = {"ffprobe",
                  "-v",
                  "error",
                  "-show_entries",
                  "format=duration",
                  "-of",
                  "default=noprint_wrappers=1:nokey=1",
                  clip.string()};
    Result<ProcessOutput> probed = run_process(probe);
    ASSERT_TRUE(probed.ok() && probed->status.success());
    EXPECT_GT(std::atof(probed->stdout_text.c_str()), 0.5) << probed->stdout_text;
  }

  fs::path store_file() const { return data_ / "local-transcriptions" / "index.json"; }

 private:
  std::string name_;
  fs::path vault_;
  testing::TempDir dir_;
  test::Env env_;
  fs::path data_;
  std::unique_ptr<Child> desk_;
  std::unique_ptr<ControlClient> client_;
  int runs_ = 0;
};

// An output of the audio editor as it is being written: the MP4 header box,
// then media data that runs on past the end (no "moov" box yet).
std::string partial_output(size_t data_bytes) {
  const std::string ftyp =
      std::string{'\0', '\0', '\0', '\x10'} + "ftypM4A " + std::string(4, '\0');
  const std::string mdat = std::string{'\x7f', '\xff', '\xff', '\xff'} + "mdat";
  return ftyp + mdat + std::string(data_bytes, '!');
}

class SharedVaultDesk : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    // Both make their clips at the same time, as two computers on one vault
    // may: the six edits (each a run of ffmpeg, then of ffprobe) are two
    // thirds of these tests' time, and of the processor time they take (a
    // start and stop of the desk takes a fiftieth of that); one after the
    // other they took twice as long.
    std::future<std::vector<Json>> made_by_b =
        std::async(std::launch::async, [this] { return b_.make_clips(); });
    clips_[&a_] = a_.make_clips();
    clips_[&b_] = made_by_b.get();
    for (const auto& [one, clips] : clips_) {
      for (const Json& clip : clips) {
        const fs::path file = clip.value("sourcePath", "");
        EXPECT_EQ(file.parent_path(), vault_ / "Transcriptions");
        bytes_[file] = testing::read_file(file);
      }
    }
    ASSERT_EQ(bytes_.size(), 4u);
  }
  // Every clip of both installations is there as it was made.
  void expect_every_clip_kept() {
    for (const auto& [file, bytes] : bytes_) {
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(testing::read_file(file), bytes) << file;
    }
  }
  void expect_clips_play(Installation& one) {
    one.start();
    for (const Json& clip : clips_[&one]) one.expect_plays(clip);
    one.stop();
  }
  // Both at once: each plays its own clips (a quarter of the tests' time when
  // one waited for the other).
  void expect_every_clip_plays() {
    std::future<void> b_plays = std::async(std::launch::async, [this] { expect_clips_play(b_); });
    expect_clips_play(a_);
    b_plays.get();
  }

  testing::TempDir top_;
  fs::path vault_ = top_ / "Vault";
  Installation a_{"A", vault_};
  Installation b_{"B", vault_};
  std::map<Installation*, std::vector<Json>> clips_;
  std::map<fs::path, std::string> bytes_;
};

// Between the starts a third installation writes its trim into the vault:
// a little more before each start, the file's time three hours back each
// time (a file-sync tool keeps the writer's times, and the writer's clock is
// behind, or this machine's is ahead). No start removes it.
TEST_F(SharedVaultDesk, EachStartKeepsTheOtherInstallationsClips) {
  const fs::path partial =
      vault_ / "Transcriptions" / ("audio-edit-trim-" + std::string(32, 'c') + ".partial.m4a");
  size_t written = 0;
  for (int round = 0; round < 2; ++round) {
    for (Installation* one : {&a_, &b_}) {
      written += 64 * 1024;
      testing::write_file(partial, partial_output(written));
      fs::last_write_time(partial, fs::file_time_type::clock::now() - std::chrono::hours(3));
      one->start_and_stop();
      expect_every_clip_kept();
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(testing::read_file(partial), partial_output(written));
    }
  }
  expect_every_clip_plays();
}

// A's recordings store damaged in each way: it is set aside at A's start,
// and neither that start nor the next (with the store empty and the copy set
// aside) removes a clip, nor does B's start afterwards; once the store is
// whole again, A's clips play. (B's starts do not read A's store: one of
// them after all the kinds proves what one after each would.)
TEST_F(SharedVaultDesk, ADamagedRecordingsStoreKeepsEveryClip) {
  const std::string whole = testing::read_file(a_.store_file());
  const struct {
    const char* name;
    std::string bytes;
  } kinds[] = {
      {"empty file", ""},
      {"an object", "{}"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"ill-formed UTF-8", "[{\"id\":\"\xFF\"}]"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::write_file(a_.store_file(), kind.bytes);
    for (int round = 0; round < 2; ++round) {
      a_.start_and_stop();
      expect_every_clip_kept();
    }
    EXPECT_FALSE(fs::exists(a_.store_file()) && testing::read_file(a_.store_file()) == kind.bytes);
    testing::write_file(a_.store_file(), whole);
  }
  b_.start_and_stop();
  expect_every_clip_kept();
  expect_every_clip_plays();
}

}  // namespace
}  // namespace kavro::shell
