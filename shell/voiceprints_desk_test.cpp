// shell/voiceprints_desk_test.cpp
// Speakers and voiceprints through the real kavro-desk, headless, over its
// control socket: the fake whisper sidecar with speaker separation on, the
// fake interpreter as the voiceprint environment (answering hand-made
// vectors), the backend status, clustering, creating, naming, updating,
// listing and deleting voiceprints, and a dual-channel record's samples.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>

#include "base/process.h"
#include "models/engine_config.h"
#include "shell/desktop_app_test_fixture.h"
#include "shell/local_stt_test_support.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Four whisper segments: A 0-1 s, B 1-4 s, C 4-8 s, D 8-8.8 s.
constexpr char kWhisperJson[] = R"({"result":{"language":"en"},"transcription":[)"
                                R"({"offsets":{"from":0,"to":1000},"text":" A"},)"
                                R"({"offsets":{"from":1000,"to":4000},"text":" B"},)"
                                R"({"offsets":{"from":4000,"to":8000},"text":" C"},)"
                                R"({"offsets":{"from":8000,"to":8800},"text":" D"}]})";

// A vector of `n` components with `value` at `at`.
Json unit(size_t n, size_t at, double value = 1.0) {
  // Fills `n` zeros and sets index `at` to `value`, so `at` must be below `n`; for example
  // unit(192, 1) has 192 components with 1.0 at index 1, and the vector converts implicitly to a
  // Json array.
  std::vector<double> v(n, 0.0);
  v[at] = value;
  return v;
}

// Each test gets its own temp directory, a local speech-to-text home with the fake sidecar and
// speaker separation on, the fake interpreter linked in as the voiceprint Python, a 9 s meeting
// file and a running desk.
class VoiceprintDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    std::optional<test::LocalSttHome> home =
        test::local_stt_home(dir_, fs::path(KAVRO_FAKE_STT_SIDECAR), /*speakers=*/true);
    ASSERT_TRUE(home);
    env_ = std::move(home->env);
    data_ = home->data;
    // Every transcription in these tests yields these four segments, whatever the audio holds.
    write_file(home->runtime / "whisper.json", kWhisperJson);
    // The fake interpreter reads its embedding table from, and writes its traces to, files named
    // after this link, which is why embeddings() and trace() append suffixes to python_.
    fs::create_symlink(KAVRO_FAKE_STT_PYTHON, python_);
    env_["KAVRO_SHERPA_PYTHON"] = python_.string();
    // Nothing is written at this path yet, so the first test can see the backend report the model
    // as missing before it creates the file.
    model_ = data_ / "local-asr-models" / "sherpa" / "3dspeaker-campplus" /
             "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";
    wav_ = dir_ / "meeting.wav";
    ProcessOptions p;
    // A 9 s mono 16 kHz tone, long enough that segment D's end at 8.8 s still falls inside the
    // audio.
    p.argv = {"ffmpeg",     "-v",    "error", "-y",
              "-f",         "lavfi", "-i",    "sine=frequency=440:duration=9",
              "-ac",        "1",     "-ar",   "16000",
              wav_.string()};
    ASSERT_TRUE(run_process(p)->status.success());
    // The desk must start after env_ is complete, because the child takes env_ as its environment.
    start();
  }
  void TearDown() override {
    // When SetUp stopped before start(), there is no desk to stop.
    if (!desk_) return;
    // The control connection is dropped before SIGTERM, and the desk then has up to 30 s to exit.
    client_.reset();
    desk_->signal(SIGTERM);
    EXPECT_TRUE(desk_->wait_exit(std::chrono::seconds(30)).has_value());
  }

  void start() {
    client_ = std::make_unique<test::ControlClient>();
    desk_ = std::make_unique<test::Child>(
        test::desk_binary(), std::vector<std::string>{"--headless", "--control-socket", socket_},
        env_, dir_ / "desk");
    // On a failed connect, the desk's stderr is printed with the failure.
    ASSERT_TRUE(client_->connect(socket_)) << desk_->err_text();
  }
  // Answers the "ok" payload; when the answer has none, it records a non-fatal failure and answers
  // null Json, so the test keeps running.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    Json answer = client_->command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  // Mirrors ok() for the "err" field and answers an empty string when that field is missing.
  std::string err(const std::string& cmd, Json args) {
    Json answer = client_->command(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("err")) << cmd << ": " << answer.dump();
    return answer.value("err", std::string());
  }
  // Runs a job on the meeting file to its end; answers the stored record.
  Json transcribe() {
    const Json queued = ok("local_transcription_start", {{"audioPath", wav_.string()}});
    // Skips unrelated events and updates for other jobs until this job reaches completed or
    // failed. If the event stream ends first it answers null Json, and there is no timeout of its
    // own.
    for (;;) {
      std::optional<Json> e = client_->next_event();
      if (!e) return Json();
      if ((*e)["event"] != "local-transcription-updated") continue;
      const Json& p = (*e)["payload"];
      if (p["id"] == queued["id"] && (p["status"] == "completed" || p["status"] == "failed")) break;
    }
    return ok("local_transcription_get", {{"id", queued["id"]}});
  }
  // Maps segment ids to the vectors the fake interpreter hands back for them.
  void embeddings(const Json& table) { write_file(python_.string() + ".embeddings", table.dump()); }
  std::string trace(const std::string& key) { return read_file(python_.string() + "." + key); }
  // The audio path of every voiceprint script run so far.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string all = trace("runs");
    // Each newline-terminated line counts as one run, and its audio path is the text before the
    // first tab; a last line with no newline is left out.
    for (size_t s = 0, e; (e = all.find('\n', s)) != std::string::npos; s = e + 1) {
      out.push_back(all.substr(s, all.find('\t', s) - s));
    }
    return out;
  }
  static std::vector<std::string> names(const Json& record) {
    std::vector<std::string> out;
    for (const Json& s : record["segments"]) out.push_back(s["speakerName"]);
    return out;
  }

  testing::TempDir dir_;
  test::Env env_;
  fs::path data_, wav_, model_;
  fs::path python_ = dir_ / "sherpa-python";
  std::string socket_ = (dir_ / "control.sock").string();
  std::unique_ptr<test::Child> desk_;
  std::unique_ptr<test::ControlClient> client_;
};

TEST_F(VoiceprintDeskTest, SeparationVoiceprintsAndNaming) {
  // Without the model: the status says so and speaker separation refuses.
  EXPECT_EQ(ok("local_voiceprint_backend_status"),
            Json::parse(R"({"backend":null,"modelInstalled":false})"));
  // With speakers on and no model file, the job fails with this Chinese message rather than
  // skipping separation.
  Json failed = transcribe();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型");
  // A file of any content at the model path is enough for the status to report the model as
  // installed.
  write_file(model_, "placeholder");
  EXPECT_EQ(ok("local_voiceprint_backend_status"),
            Json::parse(R"({"backend":"3dspeaker","modelInstalled":true})"));

  // B and C have embeddings 0.2 apart: two speakers.
  embeddings({{"seg-2", {1, 0}}, {"seg-3", {0.2, std::sqrt(0.96)}}});
  const Json r = transcribe();
  ASSERT_EQ(r["status"], "completed") << r.dump();
  std::vector<std::string> ids;
  for (const Json& s : r["segments"]) {
    ids.push_back(s["speakerId"]);
    // rawSpeaker stays a number here, unlike the "track:index" strings of the dual-channel record
    // below.
    EXPECT_TRUE(s["rawSpeaker"].is_number());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"spk-1", "spk-1", "spk-2", "spk-2"}));
  // The first run is sent all four segments, numbered seg-1 to seg-4 in start order, with their
  // millisecond bounds.
  EXPECT_EQ(
      trace("segments"),
      R"([{"endMs":1000,"id":"seg-1","startMs":0},{"endMs":4000,"id":"seg-2","startMs":1000},)"
      R"({"endMs":8000,"id":"seg-3","startMs":4000},{"endMs":8800,"id":"seg-4","startMs":8000}])");
  std::vector<std::string> argv;
  const std::string all = trace("argv");
  // The argv trace is NUL-separated. Six arguments are expected, and the four fixed ones are
  // checked.
  for (size_t s = 0, e; (e = all.find('\0', s)) != std::string::npos; s = e + 1) {
    argv.push_back(all.substr(s, e - s));
  }
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(fs::path(argv[0]).filename(), "sherpa_voiceprint.py");
  EXPECT_EQ(argv[1], wav_.string());  // the original audio, not the converted copy
  EXPECT_EQ(argv[2], "--model");
  EXPECT_EQ(argv[3], model_.string());
  const std::string cache = model_.parent_path().string();
  // Both cache variables point at the model's own directory.
  EXPECT_EQ(trace("env"), "MODELSCOPE_CACHE=" + cache + "\nHF_HOME=" + cache + "\n");
  // The directory that held the segments file is gone once the run ends.
  EXPECT_FALSE(fs::exists(fs::path(trace("segments-path")).parent_path()));
  EXPECT_EQ(runs().size(), 1u);  // no voiceprints yet: no naming run

  // Creating a voiceprint from speaker 2's segments (192 and 190 components).
  const std::string id = r["id"];
  EXPECT_EQ(err("local_transcription_create_voiceprint",
                {{"input", {{"sampleRecordId", id}, {"name", "  "}}}}),
            "Voiceprint name is required");
  EXPECT_EQ(err("local_transcription_create_voiceprint",
                {{"input", {{"sampleRecordId", "local:none"}, {"name", "A"}}}}),
            "Local transcription not found");
  // A segment id that is not in the record is reported as lacking timestamps.
  EXPECT_EQ(err("local_transcription_create_voiceprint",
                {{"input", {{"sampleRecordId", id}, {"name", "A"}, {"sampleSegmentIds", {"x"}}}}}),
            "Selected segment does not have usable audio timestamps");
  embeddings({{"seg-3", unit(192, 1)}, {"seg-4", unit(190, 1, 2.0)}});
  const Json made = ok(
      "local_transcription_create_voiceprint",
      {{"input",
        {{"sampleRecordId", id}, {"name", "  Alice "}, {"sampleSegmentIds", {"seg-3", "seg-4"}}}}});
  EXPECT_EQ(made["name"], "  Alice ");
  EXPECT_EQ(made["embedding"], unit(190, 1));
  // The sample text joins the chosen segments' texts with newlines in segment order.
  EXPECT_EQ(made["sampleText"], "C\nD");
  EXPECT_EQ(runs().back(), wav_.string());
  const Json relabelled = ok("local_transcription_get", {{"id", id}});
  // Only speaker 2's segments take the new name; speaker 1 keeps its numbered default.
  EXPECT_EQ(names(relabelled),
            (std::vector<std::string>{"发言人1", "发言人1", "  Alice ", "  Alice "}));
  EXPECT_EQ(relabelled["segments"][2]["voiceprintId"], made["id"]);
  EXPECT_EQ(relabelled["segments"][2]["speakerId"], "spk-2");
  // The record's text is the engine's own: it names no speaker, old or new.
  EXPECT_EQ(relabelled["transcriptText"], "A B C D");

  // A later transcription names the matching voice; an orthogonal one keeps
  // its number.
  embeddings({{"seg-2", unit(2, 0)}, {"seg-3", unit(2, 1)}});
  const Json later = transcribe();
  ASSERT_EQ(later["status"], "completed") << later.dump();
  EXPECT_EQ(names(later), (std::vector<std::string>{"发言人1", "发言人1", "  Alice ", "  Alice "}));
  EXPECT_FALSE(later["segments"][1].contains("voiceprintId"));
  EXPECT_EQ(later["segments"][3]["voiceprintId"], made["id"]);
  EXPECT_EQ(
      trace("segments"),  // the naming run: the longest segment per speaker
      R"([{"endMs":4000,"id":"seg-2","startMs":1000},{"endMs":8000,"id":"seg-3","startMs":4000}])");

  // Update, list, delete.
  Json renamed = made;
  renamed["name"] = "Bob";
  const Json stored = ok("local_transcription_update_voiceprint", {{"voiceprint", renamed}});
  EXPECT_EQ(stored["name"], "Bob");
  // updatedAt is compared as text; this holds for timestamps of equal-width ISO form.
  EXPECT_GE(stored["updatedAt"].get<std::string>(), made["updatedAt"].get<std::string>());
  EXPECT_EQ(err("local_transcription_update_voiceprint", {{"voiceprint", "x"}}),
            "Voiceprint must be an object");
  const Json listed = ok("local_transcription_list_voiceprints");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], stored);
  // Deleting answers null, for an unknown id as well as a known one.
  EXPECT_EQ(ok("local_transcription_delete_voiceprint", {{"id", made["id"]}}), nullptr);
  EXPECT_EQ(ok("local_transcription_delete_voiceprint", {{"id", "voiceprint:none"}}), nullptr);
  EXPECT_EQ(ok("local_transcription_list_voiceprints"), Json::array());
}

TEST_F(VoiceprintDeskTest, ADualChannelSampleNamesItsOwnTrackOnly) {
  // Only the model's presence matters here, because no transcription runs in this test.
  write_file(model_, "placeholder");
  const fs::path folder = dir_ / "recordings" / "s1";
  // The track files need only exist; the fake interpreter never decodes them.
  for (const char* f : {"playback.m4a", "mic_processed.wav", "system_processed.wav"}) {
    write_file(folder / f, "audio");
  }
  // Builds one segment of a track. mic segments belong to speaker "local" named 本机 and system
  // segments to "remote" named 远端, and each rawSpeaker is "track:0".
  auto seg = [](const std::string& track, int n, int64_t s, int64_t e) {
    return Json{{"id", track + "-seg-" + std::to_string(n)},
                {"startMs", s},
                {"endMs", e},
                {"text", track},
                {"source", track},
                {"rawSpeaker", track + ":0"},
                {"speakerId", track == "mic" ? "local" : "remote"},
                {"speakerName", track == "mic" ? "本机" : "远端"}};
  };
  // The record is written straight into the desk's store under data_ and is read back later over
  // the socket.
  const AppPaths app(data_, std::nullopt, std::nullopt);
  ASSERT_TRUE(
      store::save_store_value(
          app, "local-transcriptions",
          Json{{"id", "local:live:s1"},
               {"createdAt", "2024-01-01T00:00:00.000Z"},
               {"status", "completed"},
               {"sourcePath", (folder / "playback.m4a").string()},
               {"trackManifest",
                {{"tracks",
                  {Json{{"id", "mic_processed"}, {"file", "mic_processed.wav"}},
                   Json{{"id", "system_processed"}, {"file", "system_processed.wav"}}}}}},
               {"segments",
                {seg("mic", 1, 0, 2000), seg("system", 1, 500, 2500), seg("mic", 2, 3000, 5000),
                 seg("system", 2, 4000, 6000)}},
               {"transcriptText", "本机：mic\n\n远端：system\n\n本机：mic\n\n远端：system"}})
          .ok());
  embeddings({{"mic-seg-1", {1, 0}}});
  ok("local_transcription_create_voiceprint", {{"input",
                                                {{"sampleRecordId", "local:live:s1"},
                                                 {"name", "Me"},
                                                 {"sampleSegmentIds", {"mic-seg-1"}}}}});
  // The sample run uses the mic track's file, taken from the manifest and resolved in the folder
  // of sourcePath, not playback.m4a.
  EXPECT_EQ(runs(), std::vector<std::string>{(folder / "mic_processed.wav").string()});
  const Json named = ok("local_transcription_get", {{"id", "local:live:s1"}});
  // Only the mic segments are renamed; the system track keeps 远端.
  EXPECT_EQ(names(named), (std::vector<std::string>{"Me", "远端", "Me", "远端"}));
  // The text made from the speaker names follows the new name.
  EXPECT_EQ(named["transcriptText"], "Me：mic\n\n远端：system\n\nMe：mic\n\n远端：system");
  // As in the first test, the temporary directory of the segments file is removed after the run.
  EXPECT_FALSE(fs::exists(fs::path(trace("segments-path")).parent_path()));
}

}  // namespace
}  // namespace kavro::shell
