// shell/commands_transcription_test.cpp
// Local transcription through the real kavro-desk, headless, over its control
// socket: the fake whisper sidecar with the real ffmpeg and ffprobe, the
// events, the media endpoint, jobs cut off by the program's end and the
// recovery at the next start.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "base/process.h"
#include "models/engine_config.h"
#include "shell/desktop_app_test_fixture.h"
#include "shell/local_stt_test_support.h"
#include "shell/spoken_words_test_support.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::in_order;
using test::words_of;
using testing::read_file;
using testing::write_file;

// The event name the transcription jobs emit; next_update() skips every other event.
constexpr char kEvent[] = "local-transcription-updated";

class TranscriptionDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs ffmpeg and ffprobe; the fake sidecar stands in for the engine itself.
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    std::optional<test::LocalSttHome> home =
        test::local_stt_home(dir_, fs::path(KAVRO_FAKE_STT_SIDECAR));
    ASSERT_TRUE(home);
    env_ = std::move(home->env);
    data_ = home->data;
    runtime_ = home->runtime;
    // A 3 s 440 Hz sine in stereo at 44.1 kHz, so the traces can show that the engine receives a
    // mono 16 kHz conversion and not this file.
    wav_ = dir_ / "meeting.wav";
    ProcessOptions p;
    p.argv = {"ffmpeg",     "-v",    "error", "-y",
              "-f",         "lavfi", "-i",    "sine=frequency=440:duration=3",
              "-ac",        "2",     "-ar",   "44100",
              wav_.string()};
    ASSERT_TRUE(run_process(p)->status.success());
  }

  void start() {
    // Each start() makes a fresh client and child, so stop() then start() simulates a program
    // restart over the same data directory. If connecting fails, the message shows the desk's
    // stderr.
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
    // Waits up to 30 s. A desk still running after that fails the expectation, but the test goes
    // on.
    EXPECT_TRUE(desk_->wait_exit(std::chrono::seconds(30)).has_value());
    desk_.reset();
  }
  Json ok(const std::string& cmd, Json args) {
    Json answer = client_->command(cmd, std::move(args));
    // An answer without "ok" fails the expectation, prints the whole answer and returns a default
    // Json.
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // The next transcription event's payload.
  Json next_update() {
    for (;;) {
      std::optional<Json> e = client_->next_event();
      // A missing event ends the wait with an empty Json, which the caller's comparison then
      // rejects.
      if (!e) return Json();
      if ((*e)["event"] == kEvent) return (*e)["payload"];
    }
  }
  void set(const std::string& key, const std::string& text) {
    // Writes runtime/whisper.<key>, the files this test uses to steer the fake sidecar: exit,
    // stderr, gate and ignore-term.
    write_file(runtime_ / ("whisper." + key), text);
  }
  // Reads what the sidecar wrote back under the same naming, such as argv, wav, scratch and pids.
  std::string trace(const std::string& key) { return read_file(runtime_ / ("whisper." + key)); }

  testing::TempDir dir_;
  test::Env env_;
  fs::path data_, runtime_, wav_;
  // Initialised after dir_ because members are initialised in declaration order and dir_ is
  // declared first.
  std::string socket_ = (dir_ / "control.sock").string();
  std::unique_ptr<test::Child> desk_;
  std::unique_ptr<test::ControlClient> client_;
};

TEST_F(TranscriptionDeskTest, AWavBecomesSegmentsAndTheEndpointServesIt) {
  start();
  const Json queued = ok("local_transcription_start", {{"audioPath", wav_.string()}});
  // Start answers with the queued record at once; the run itself is seen through the two events
  // below.
  EXPECT_EQ(queued["status"], "queued");
  const std::string id = queued["id"];
  Json first = next_update();
  // The first update is the transcribing state with a null error; the second is the completed one.
  EXPECT_EQ(
      first,
      Json({{"id", id}, {"title", "meeting.wav"}, {"status", "transcribing"}, {"error", nullptr}}));
  Json second = next_update();
  EXPECT_EQ(second["status"], "completed");

  const Json r = ok("local_transcription_get", {{"id", id}});
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(r["segments"][0], Json::parse(R"({"id":"seg-1","text":"hello","startMs":0,
    "endMs":1500,"speakerId":"spk-1","speakerName":"发言人1","rawSpeaker":"0"})"));
  // transcriptText keeps the engine's text ("hello world"), not a join of the segment texts.
  EXPECT_EQ(r["transcriptText"], "hello world");  // the engine's own text
  // The 3 s sine gives a duration of 3000 ms.
  EXPECT_EQ(r["durationMs"], 3000);

  // What the sidecar was given.
  std::vector<std::string> argv;
  std::string all = trace("argv");
  // The argv trace is NUL-separated. Each pass cuts the text from s up to the next '\0', so
  // "a\0b\0" yields {"a","b"}, and any tail with no terminator is dropped.
  for (size_t s = 0, e; (e = all.find('\0', s)) != std::string::npos; s = e + 1) {
    argv.push_back(all.substr(s, e - s));
  }
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
  // Eleven arguments, with "-l auto" at positions 7 and 8. The last argument is the thread count,
  // min(CPUs in this process's affinity mask, 8): for example, 12 CPUs gives "8" and 4 CPUs gives
  // "4".
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[7], "-l");
  EXPECT_EQ(argv[8], "auto");
  EXPECT_EQ(argv[10], std::to_string(std::min(CPU_COUNT(&cpus), 8)));
  // The engine received mono, 16 kHz, 16-bit audio.
  EXPECT_EQ(trace("wav"), "channels=1 rate=16000 bits=16");
  const std::string scratch = trace("scratch");
  // The scratch trace is the folder's path, a newline, then its mode. The mode must be 700, the
  // name must start with kavro-stt- (rfind at 0 is a starts-with test), and the folder must be
  // gone once the job is done.
  const fs::path folder = scratch.substr(0, scratch.find('\n'));
  EXPECT_EQ(scratch.substr(scratch.find('\n') + 1), "700");
  EXPECT_EQ(folder.filename().string().rfind("kavro-stt-", 0), 0u);
  EXPECT_FALSE(fs::exists(folder));

  // The media endpoint serves the file's exact bytes.
  const Json url = ok("local_transcription_audio_url", {{"id", id}});
  ASSERT_TRUE(url.is_string());
  // Fetches the loopback media URL; the body must equal the WAV's bytes.
  Result<HttpResponse> got = HttpClient().fetch(HttpRequest{.url = url.get<std::string>()});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, read_file(wav_));
  // An id with no record answers null rather than an error.
  EXPECT_EQ(ok("local_transcription_audio_url", {{"id", "local:none"}}), nullptr);

  // A failing sidecar.
  set("exit", "1");
  set("stderr", "whisper_init_from_file_with_params\nerror: failed to load model\n");
  // Uses command() directly because the failure answers "err". The message carries the "error:"
  // line of stderr, not the first stderr line.
  Json failed = client_->command("local_transcription_transcribe", {{"audioPath", wav_.string()}});
  EXPECT_EQ(failed["err"], "Whisper 转写失败：error: failed to load model");
  std::vector<Json> list = ok("local_transcription_list", Json::object());
  // The list holds the completed job and this failed one. Its order is not assumed, so the failed
  // record is picked out by its status.
  ASSERT_EQ(list.size(), 2u);
  const Json& latest = list[0]["status"] == "failed" ? list[0] : list[1];
  EXPECT_EQ(latest["completedAt"], latest["updatedAt"]);

  // A live record whose session id cannot name a folder stays.
  const AppPaths app(data_, std::nullopt, std::nullopt);
  // Writes a live record straight into the store, with a session id of "../x".
  ASSERT_TRUE(store::save_store_value(app, "local-transcriptions",
                                      Json{{"id", "local:live:x"}, {"liveSessionId", "../x"}})
                  .ok());
  // Deleting that record is refused with the session-id error, and the get that follows shows the
  // record is still there.
  EXPECT_EQ(client_->command("local_transcription_delete", {{"id", "local:live:x"}})["err"],
            "invalid live translation session id");
  EXPECT_NE(ok("local_transcription_get", {{"id", "local:live:x"}}), nullptr);
  // A normal delete answers null, and a later get of the same id answers null too.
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
  // Parses the whitespace-separated pids the engines record as they start.
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(trace("pids"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  // Waits until all five engines have started and written their pids.
  ASSERT_TRUE(test::poll_until([&] { return pids().size() == 5; }));
  // Five engines wait on the gate; the blocking pool still answers.
  EXPECT_TRUE(ok("storage_usage", Json::object()).is_object());
  stop();
  // kill with signal 0 only checks that the process exists, so a nonzero result shows each engine
  // is gone after the desk stopped.
  for (pid_t p : pids()) EXPECT_NE(::kill(p, 0), 0) << p;

  // At the next start, each of the five jobs cut off by the quit reads back as failed, with the
  // interrupted message and completedAt equal to updatedAt.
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
  // With nothing interrupted, the same inode and modification time before and after a restart show
  // the store's index was not rewritten.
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

// Ten plain English sentences for flite to speak, long enough for a clip of 30 to 60 s.
constexpr char kSpeech[] =
    "Good morning everyone. Thank you for joining the weekly planning meeting. "
    "First we will review the open tasks from last week. "
    "The team finished the new login page on Tuesday. "
    "We still need to test the mobile version before the release. "
    "Please send your comments about the report by Friday afternoon. "
    "The budget for the next quarter is almost ready. "
    "We should hire two more people for the support team. "
    "The customer asked for a short demo of the new features. "
    "Let us meet again next Monday at ten in the morning. "
    "Thank you all for your time today.";

// A WAV of `text` spoken by flite, converted to `rate` Hz mono.
fs::path speak(const fs::path& dir, const std::string& name, const std::string& text, int rate) {
  // The text goes through a file that flite reads with -f.
  write_file(dir / (name + ".txt"), text);
  ProcessOptions f;
  f.argv = {"flite",
            "-voice",
            "rms",
            "-f",
            (dir / (name + ".txt")).string(),
            "-o",
            (dir / (name + "-raw.wav")).string()};
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns a
  // value; a failed run still returns the path.
  EXPECT_TRUE(run_process(f)->status.success());
  ProcessOptions c;
  // Resamples flite's output to `rate` Hz in mono.
  c.argv = {"ffmpeg",
            "-v",
            "error",
            "-y",
            "-i",
            (dir / (name + "-raw.wav")).string(),
            "-ar",
            std::to_string(rate),
            "-ac",
            "1",
            (dir / (name + ".wav")).string()};
  EXPECT_TRUE(run_process(c)->status.success());
  return dir / (name + ".wav");
}

TEST_F(TranscriptionDeskTest, RealSpeechThroughAWhisperShim) {
  KAVRO_REQUIRE_PROGRAMS("flite", "pocketsphinx_continuous");
  // Replaces the fake whisper in the runtime folder with a symlink to the shim, so the desk runs
  // real recognition under the same name.
  fs::remove(runtime_ / "whisper");
  fs::create_symlink(KAVRO_WHISPER_SHIM, runtime_ / "whisper");
  const fs::path clip = speak(dir_.path(), "meeting", kSpeech, 44100);
  start();
  // Real recognition is slow, so the client waits up to 300 s for the answer.
  client_->set_receive_timeout(std::chrono::seconds(300));
  const Json r = ok("local_transcription_transcribe", {{"audioPath", clip.string()}});
  EXPECT_EQ(r["status"], "completed");
  EXPECT_GE(r["durationMs"].get<int64_t>(), 30000);
  EXPECT_LE(r["durationMs"].get<int64_t>(), 60000);
  const std::vector<std::string> expected = words_of(kSpeech);
  // in_order counts the expected words found in order, and at least 90% must be found: with 100
  // expected words, 90 are needed.
  const size_t found = in_order(expected, words_of(r["transcriptText"].get<std::string>()));
  EXPECT_GE(found * 10, expected.size() * 9)
      << found << " of " << expected.size() << ": " << r["transcriptText"];
  EXPECT_EQ(r["segments"][0]["speakerName"], "发言人1");

  // Silence has no speech for real.
  ProcessOptions p;
  // 3 s of digital silence at 16 kHz mono. The transcription must fail with the no-speech message
  // instead of giving an empty transcript.
  p.argv = {"ffmpeg",
            "-v",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "anullsrc=r=16000:cl=mono",
            "-t",
            "3",
            (dir_ / "silence.wav").string()};
  ASSERT_TRUE(run_process(p)->status.success());
  EXPECT_EQ(client_->command("local_transcription_transcribe",
                             {{"audioPath", (dir_ / "silence.wav").string()}})["err"],
            "Whisper 未识别到语音，请确认音频不是静音");
  stop();
}

// The MLX engine's slot with Debian's python3 and a pocketsphinx script.
TEST_F(TranscriptionDeskTest, RealSpeechThroughAPythonEngine) {
  KAVRO_REQUIRE_PROGRAMS("flite");
  ProcessOptions probe;
  probe.argv = {"/usr/bin/python3", "-c", "import pocketsphinx"};
  Result<ProcessOutput> has = run_process(probe);
  // Without python3's pocketsphinx module the test fails on CI and is skipped elsewhere.
  if (!has.ok() || !has->status.success()) {
    if (kavro::testing::running_under_ci()) FAIL() << "python3-pocketsphinx is missing";
    GTEST_SKIP() << "python3-pocketsphinx is missing";
  }
  const fs::path resources = dir_ / "resources";
  // The script decodes the WAV with pocketsphinx. Frame numbers are divided by 100 to give
  // seconds, entries beginning with <, [ or + are dropped, "(n)" variants are cut from words, and
  // the segments are written as JSON to --output.
  write_file(resources / "mlx_transcribe.py", R"(import argparse, json, os, wave
from pocketsphinx import Decoder, get_model_path
p = argparse.ArgumentParser()
p.add_argument("audio"); p.add_argument("--model-dir"); p.add_argument("--output")
p.add_argument("--hotword"); p.add_argument("--prompt")
a = p.parse_args()
m = get_model_path()
c = Decoder.default_config()
c.set_string("-hmm", os.path.join(m, "en-us"))
c.set_string("-lm", os.path.join(m, "en-us.lm.bin"))
c.set_string("-dict", os.path.join(m, "cmudict-en-us.dict"))
c.set_string("-logfn", os.devnull)
d = Decoder(c)
w = wave.open(a.audio, "rb")
d.start_utt(); d.process_raw(w.readframes(w.getnframes()), False, True); d.end_utt()
segs = [{"text": s.word.split("(")[0], "start": s.start_frame / 100.0, "end": s.end_frame / 100.0}
        for s in d.seg() if s.word[0] not in "<[+"]
json.dump({"segments": segs}, open(a.output, "w"))
)");
  // Set before start() so the desk's child process receives them.
  env_["KAVRO_RESOURCE_DIR"] = resources.string();
  env_["KAVRO_MLX_PYTHON"] = "/usr/bin/python3";
  // The .ready file in the mlx model's folder lets the MLX engine be chosen in this test.
  write_file(data_ / "local-asr-models" / "mlx" / "whisper-large-v3-turbo" / ".ready", "");
  const std::string text =
      "Please send your comments about the report by Friday afternoon. "
      "Let us meet again next Monday at ten in the morning.";
  const fs::path clip = speak(dir_.path(), "short", text, 16000);
  start();
  client_->set_receive_timeout(std::chrono::seconds(300));
  const Json r =
      ok("local_transcription_transcribe",
         {{"audioPath", clip.string()}, {"options", {{"providerConfig", {{"provider", "mlx"}}}}}});
  EXPECT_EQ(r["engine"], "mlx");
  EXPECT_EQ(r["status"], "completed");
  const std::vector<std::string> expected = words_of(text);
  // The MLX transcript joins segment texts: compare the segments' words.
  std::string said;
  // Each segment's text is followed by a space so that words stay apart when split.
  for (const Json& s : r["segments"]) said += s["text"].get<std::string>() + " ";
  EXPECT_GE(in_order(expected, words_of(said)) * 10, expected.size() * 9) << said;
  EXPECT_EQ(r["segments"][0]["speakerId"], "spk-1");
  stop();
}

}  // namespace
}  // namespace kavro::shell
