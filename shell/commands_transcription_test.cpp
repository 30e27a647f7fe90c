// shell/commands_transcription_test.cpp
// Local transcription through the real kavro-desk, headless, over its control
// socket: the fake whisper sidecar with the real ffmpeg and ffprobe, the
// events, the media endpoint, jobs cut off by the program's end and the
// recovery at the next start.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "base/process.h"
#include "models/engine_config.h"
#include "shell/desktop_app_test_fixture.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr char kEvent[] = "local-transcription-updated";

class TranscriptionDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    env_ = test::private_env(dir_);
    data_ = fs::path(*env_["XDG_DATA_HOME"]) / "com.kavro.tolvimark";
    const AppPaths app(data_, std::nullopt, std::nullopt);
    runtime_ = *stt::runtime_dir(app, stt::runtime_version_key());
    fs::create_directories(runtime_);
    for (const char* name : {"whisper", "vibeasr"}) {
      fs::create_symlink(KAVRO_FAKE_STT_SIDECAR, runtime_ / name);
    }
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      fs::create_symlink(*kavro::testing::find_program(name), runtime_ / name);
    }
    write_file(data_ / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "m");
    models::TranscribeConfig config;
    config.default_config =
        models::WhisperProviderConfig{.model = models::WhisperModel::kSmallQ5_1};
    ASSERT_TRUE(models::local_stt_config_save(app, config).ok());
    wav_ = dir_ / "meeting.wav";
    ProcessOptions p;
    p.argv = {"ffmpeg",     "-v",    "error", "-y",
              "-f",         "lavfi", "-i",    "sine=frequency=440:duration=3",
              "-ac",        "2",     "-ar",   "44100",
              wav_.string()};
    ASSERT_TRUE(run_process(p)->status.success());
  }

  void start() {
    client_ = std::make_unique<test::ControlClient>();
    desk_ = std::make_unique<test::Child>(
        test::desk_binary(), std::vector<std::string>{"--headless", "--control-socket", socket_},
        env_, dir_ / "desk");
    ASSERT_TRUE(client_->connect(socket_)) << desk_->err_text();
  }
  // Ends the program as the desktop would (SIGTERM) and waits for it.
  void stop() {
    client_.reset();
    desk_->signal(SIGTERM);
    EXPECT_TRUE(desk_->wait_exit(std::chrono::seconds(30)).has_value());
    desk_.reset();
  }
  Json ok(const std::string& cmd, Json args) {
    Json answer = client_->command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // The next transcription event's payload.
  Json next_update() {
    for (;;) {
      std::optional<Json> e = client_->next_event();
      if (!e) return Json();
      if ((*e)["event"] == kEvent) return (*e)["payload"];
    }
  }
  void set(const std::string& key, const std::string& text) {
    write_file(runtime_ / ("whisper." + key), text);
  }
  std::string trace(const std::string& key) { return read_file(runtime_ / ("whisper." + key)); }

  testing::TempDir dir_;
  test::Env env_;
  fs::path data_, runtime_, wav_;
  std::string socket_ = (dir_ / "control.sock").string();
  std::unique_ptr<test::Child> desk_;
  std::unique_ptr<test::ControlClient> client_;
};

TEST_F(TranscriptionDeskTest, AWavBecomesSegmentsAndTheEndpointServesIt) {
  start();
  const Json queued = ok("local_transcription_start", {{"audioPath", wav_.string()}});
  EXPECT_EQ(queued["status"], "queued");
  const std::string id = queued["id"];
  Json first = next_update();
  EXPECT_EQ(
      first,
      Json({{"id", id}, {"title", "meeting.wav"}, {"status", "transcribing"}, {"error", nullptr}}));
  Json second = next_update();
  EXPECT_EQ(second["status"], "completed");

  const Json r = ok("local_transcription_get", {{"id", id}});
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["segments"][0], Json::parse(R"({"id":"seg-1","text":"hello","startMs":0,
    "endMs":1500,"speakerId":"spk-1","speakerName":"发言人1","rawSpeaker":"0"})"));
  EXPECT_EQ(r["transcriptText"], "发言人1：hello\n\n发言人1：world");
  EXPECT_EQ(r["durationMs"], 3000);

  // What the sidecar was given.
  std::vector<std::string> argv;
  std::string all = trace("argv");
  for (size_t s = 0, e; (e = all.find('\0', s)) != std::string::npos; s = e + 1) {
    argv.push_back(all.substr(s, e - s));
  }
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[7], "-l");
  EXPECT_EQ(argv[8], "auto");
  EXPECT_EQ(argv[10], std::to_string(std::min(CPU_COUNT(&cpus), 8)));
  EXPECT_EQ(trace("wav"), "channels=1 rate=16000 bits=16");
  const std::string scratch = trace("scratch");
  const fs::path folder = scratch.substr(0, scratch.find('\n'));
  EXPECT_EQ(scratch.substr(scratch.find('\n') + 1), "700");
  EXPECT_EQ(folder.filename().string().rfind("kavro-stt-", 0), 0u);
  EXPECT_FALSE(fs::exists(folder));

  // The media endpoint serves the file's exact bytes.
  const Json url = ok("local_transcription_audio_url", {{"id", id}});
  ASSERT_TRUE(url.is_string());
  Result<HttpResponse> got = HttpClient().fetch(HttpRequest{.url = url.get<std::string>()});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, read_file(wav_));
  EXPECT_EQ(ok("local_transcription_audio_url", {{"id", "local:none"}}), nullptr);

  // A failing sidecar.
  set("exit", "1");
  set("stderr", "whisper_init_from_file_with_params\nerror: failed to load model\n");
  Json failed = client_->command("local_transcription_transcribe", {{"audioPath", wav_.string()}});
  EXPECT_EQ(failed["err"], "Whisper 转写失败：error: failed to load model");
  std::vector<Json> list = ok("local_transcription_list", Json::object());
  ASSERT_EQ(list.size(), 2u);
  const Json& latest = list[0]["status"] == "failed" ? list[0] : list[1];
  EXPECT_EQ(latest["completedAt"], latest["updatedAt"]);

  // A live record whose session id cannot name a folder stays.
  const AppPaths app(data_, std::nullopt, std::nullopt);
  ASSERT_TRUE(store::save_store_value(app, "local-transcriptions",
                                      Json{{"id", "local:live:x"}, {"liveSessionId", "../x"}})
                  .ok());
  EXPECT_EQ(client_->command("local_transcription_delete", {{"id", "local:live:x"}})["err"],
            "invalid live translation session id");
  EXPECT_NE(ok("local_transcription_get", {{"id", "local:live:x"}}), nullptr);
  EXPECT_EQ(ok("local_transcription_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(ok("local_transcription_get", {{"id", id}}), nullptr);
  stop();
}

TEST_F(TranscriptionDeskTest, QuittingStopsEveryEngineAndTheNextStartFailsTheJobs) {
  const fs::path gate = dir_ / "gate";
  set("gate", gate.string());
  set("ignore-term", "");
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(ok("local_transcription_start", {{"audioPath", wav_.string()}})["id"]);
  }
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(trace("pids"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(test::poll_until([&] { return pids().size() == 5; }));
  // Five engines wait on the gate; the blocking pool still answers.
  EXPECT_TRUE(ok("storage_usage", Json::object()).is_object());
  stop();
  for (pid_t p : pids()) EXPECT_NE(::kill(p, 0), 0) << p;

  start();
  for (const std::string& id : ids) {
    const Json r = ok("local_transcription_get", {{"id", id}});
    EXPECT_EQ(r["status"], "failed") << id;
    EXPECT_EQ(r["error"], "转写被中断，请重试");
    EXPECT_EQ(r["completedAt"], r["updatedAt"]);
  }
  stop();

  // Nothing interrupted: the next start leaves the store file alone.
  const fs::path file = data_ / "local-transcriptions" / "index.json";
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  start();
  EXPECT_EQ(ok("local_transcription_list", Json::object()).size(), 5u);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  stop();
}

}  // namespace
}  // namespace kavro::shell
