// transcription/engines/voiceprint_backend_test.cpp
// The voiceprint backend with the fake interpreter as the voiceprint
// environment (KAVRO_SHERPA_PYTHON): the model check, the script's command
// line, its segments file and environment, its output, its failures, and the
// whisper adapter's speaker separation on top of it.
#include "transcription/engines/voiceprint_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/path_text.h"
#include "transcription/engines/engine_test_fixture.h"
#include "transcription/engines/sidecar_adapters.h"

namespace kavro::stt {
namespace {

namespace fs = std::filesystem;
using test::SttTestEnv;
using Args = std::vector<std::string>;

// Each test gets a new SttTestEnv and a symlink named sherpa-python under its root that points at
// the fake interpreter. KAVRO_SHERPA_PYTHON names that link. The fake is steered, and its trace is
// read, through side files named after the link plus a key suffix.
class VoiceprintBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The voiceprint environment is whatever KAVRO_SHERPA_PYTHON names, so every script run in
    // these tests goes through this link to the fake.
    fs::create_symlink(KAVRO_FAKE_STT_PYTHON, python_);
    ::setenv("KAVRO_SHERPA_PYTHON", python_.c_str(), 1);
  }
  // Unset so that tests outside this fixture do not inherit the fake interpreter.
  void TearDown() override { ::unsetenv("KAVRO_SHERPA_PYTHON"); }
  // For example, set("exit", "1") writes sherpa-python.exit. The keys used here are exit, stderr,
  // json and embeddings.
  void set(const std::string& key, const std::string& text) {
    kavro::testing::write_file(python_.string() + "." + key, text);
  }
  // Reads what the fake recorded on its last run: argv (NUL-separated), segments (the file's
  // text), segments-path and env.
  std::string trace(const std::string& key) const {
    return kavro::testing::read_file(python_.string() + "." + key);
  }
  // sherpa_model_path creates the model folder, so writing the file is enough. Its content does
  // not matter, because availability only asks whether an entry exists.
  fs::path install_model() {
    fs::path model = *sherpa_model_path(env_.app());
    kavro::testing::write_file(model, "onnx");
    return model;
  }

  SttTestEnv env_;
  fs::path python_ = env_.root() / "sherpa-python";
};

// The first check answers false and still leaves the model folder behind. A dangling symlink then
// turns the answer to true, so the check is about the entry's existence, not a readable file.
TEST_F(VoiceprintBackendTest, AvailabilityFollowsTheModelFile) {
  const fs::path folder = env_.app_data() / "local-asr-models" / "sherpa" / "3dspeaker-campplus";
  EXPECT_EQ(voiceprint_backend_available(env_.app()).value(), false);
  EXPECT_TRUE(fs::is_directory(folder));                          // made by the check
  fs::create_symlink("dangling", folder / kVoiceprintModelFile);  // any entry counts
  EXPECT_EQ(voiceprint_backend_available(env_.app()).value(), true);
}

// s1 carries extra keys (text, speakerId) that must not reach the request. s2 has a fractional
// startMs that stays a number. s3 has only an id, so its times go out as null. The fake also
// answers an id nobody asked for (zz).
TEST_F(VoiceprintBackendTest, TheScriptGetsItsSegmentsFileAndTheModelCache) {
  const fs::path model = install_model();
  set("embeddings", R"({"s1":[1,0.5],"s2":[0,1],"zz":[9]})");
  ScriptEmbeddingExtractor extractor(env_.context());
  const std::vector<Json> segments = {
      Json{{"id", "s1"}, {"startMs", 0}, {"endMs", 1500}, {"text", "x"}, {"speakerId", "a"}},
      Json{{"id", "s2"}, {"startMs", 1.5}, {"endMs", 3000}},
      Json{{"id", "s3"}},
  };
  Result<EmbeddingTable> table = extractor.extract("/audio/会议.m4a", segments);
  ASSERT_TRUE(table.ok()) << table.error();
  // Only s1 and s2 come back: neither the unasked zz nor the unembedded s3 is in the table.
  EXPECT_EQ(*table, (EmbeddingTable{{"s1", {1, 0.5}}, {"s2", {0, 1}}}));
  // Compact JSON with each request's keys in endMs, id, startMs order, as extraction_request
  // builds them.
  EXPECT_EQ(trace("segments"),
            R"([{"endMs":1500,"id":"s1","startMs":0},{"endMs":3000,"id":"s2","startMs":1.5},)"
            R"({"endMs":null,"id":"s3","startMs":null}])");
  const fs::path segments_file = trace("segments-path");
  EXPECT_EQ(segments_file.filename(), "segments.json");
  // The folder that held segments.json is already gone once extract returns.
  EXPECT_FALSE(fs::exists(segments_file.parent_path()));
  // The script path under resources comes first, then the audio path exactly as given (non-ASCII
  // kept), then --model and --segments-json-file.
  EXPECT_EQ(
      SttTestEnv::split_nul(trace("argv")),
      (Args{path_to_text(env_.root() / "resources" / "sherpa_voiceprint.py"), "/audio/会议.m4a",
            "--model", path_to_text(model), "--segments-json-file", path_to_text(segments_file)}));
  const std::string cache = path_to_text(model.parent_path());
  // Both cache variables are the model file's parent folder, MODELSCOPE_CACHE first, then HF_HOME.
  EXPECT_EQ(trace("env"), "MODELSCOPE_CACHE=" + cache + "\nHF_HOME=" + cache + "\n");
}

// An empty segment list gives an empty table without starting the interpreter: the .pid file a run
// leaves is absent.
TEST_F(VoiceprintBackendTest, NothingToEmbedStartsNothing) {
  install_model();
  Result<EmbeddingTable> table = ScriptEmbeddingExtractor(env_.context()).extract("/a.wav", {});
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(table->empty());
  EXPECT_FALSE(fs::exists(python_.string() + ".pid"));
}

// A nonzero exit answers with stderr trimmed of its surrounding spaces and newline. Output with no
// JSON line answers with the fixed message. A JSON line without embeddings gives an empty table,
// not an error.
TEST_F(VoiceprintBackendTest, ScriptFailuresAreTheAnswer) {
  install_model();
  const std::vector<Json> one = {Json{{"id", "s1"}, {"startMs", 0}, {"endMs", 10}}};
  ScriptEmbeddingExtractor extractor(env_.context());
  set("exit", "1");
  set("stderr", "  sherpa_voiceprint: cannot decode audio  \n");
  EXPECT_EQ(extractor.extract("/a.wav", one).error(), "sherpa_voiceprint: cannot decode audio");
  // Removing the side files lets the next runs exit 0 with empty stderr.
  fs::remove(python_.string() + ".exit");
  fs::remove(python_.string() + ".stderr");
  set("json", "no json here");
  EXPECT_EQ(extractor.extract("/a.wav", one).error(), "FunASR did not return JSON output");
  set("json", R"({"nothing":true})");
  EXPECT_TRUE(extractor.extract("/a.wav", one)->empty());
}

// Whisper with speaker separation: the fake sidecar's two 1.5 s segments.
class WhisperSpeakersTest : public VoiceprintBackendTest {
 protected:
  // Needs ffmpeg and ffprobe, the installed runtime and a one-second wav as the meeting audio.
  void SetUp() override {
    VoiceprintBackendTest::SetUp();
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    env_.install_runtime();
    wav_ = env_.make_wav("meeting.wav", 1.0);
  }
  // A small-q5_1 whisper request with campp_diarization on, its model folder holding the ggml
  // file.
  SttRequest request() {
    models::WhisperProviderConfig c;
    c.model = models::WhisperModel::kSmallQ5_1;
    c.campp_diarization = true;
    SttRequest r;
    r.provider = c;
    r.audio_path = wav_.string();
    r.model_dir = env_.install_model("whisper", "small-q5_1", {"ggml-small-q5_1.bin"});
    return r;
  }
  fs::path wav_;
};

// Without the voiceprint model the adapter fails before whisper starts: no whisper.pid is left.
TEST_F(WhisperSpeakersTest, WithoutTheModelNothingRuns) {
  Result<SttOutput> out = WhisperAdapter().transcribe(env_.context(), request());
  EXPECT_EQ(out.error(), "声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型");
  EXPECT_FALSE(fs::exists(env_.runtime() / "whisper.pid"));
}

// seg-1 [1,0] and seg-2 [0,1] are orthogonal. With five expected speakers they become two
// speakers: seg-2 gets spk-2 with rawSpeaker 1.
TEST_F(WhisperSpeakersTest, SegmentsAreClusteredFromTheOriginalAudio) {
  install_model();
  set("embeddings", R"({"seg-1":[1,0],"seg-2":[0,1]})");
  SttRequest r = request();
  r.expected_speakers = 5;
  Result<SttOutput> out = WhisperAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->segments.size(), 2u);
  EXPECT_EQ(out->segments[1], Json::parse(R"({"id":"seg-2","text":"world","startMs":1500,
    "endMs":3000,"speakerId":"spk-2","speakerName":"发言人2","rawSpeaker":1})"));
  // The script's audio argument is the original wav path.
  EXPECT_EQ(SttTestEnv::split_nul(trace("argv"))[1], wav_.string());
  // Folded to one expected speaker.
  r.expected_speakers = 1;
  // With one expected speaker, both segments fold into spk-1 and rawSpeaker becomes the number 0.
  out = WhisperAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->segments[1]["speakerId"], "spk-1");
  EXPECT_EQ(out->segments[1]["rawSpeaker"], Json(0));
  // A failing script: one speaker, the transcript kept.
  set("exit", "1");
  // When the script fails the transcript still succeeds with one speaker. Here rawSpeaker is the
  // string "0", not the number.
  out = WhisperAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->segments[1]["rawSpeaker"], "0");
}

}  // namespace
}  // namespace kavro::stt
