// transcription/bridge_scripts_test.cpp
// The bridge scripts (five engines and the voiceprint script) run under Debian's python3 with stub
// engine packages on PYTHONPATH (the real packages cannot be installed here): each parses its exact
// command line, calls its engine and leaves the shape the adapters read back.
#include <gtest/gtest.h>

#include "base/hashing.h"
#include "base/process.h"
#include "testing/http_server.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "transcription/engines/output_normalise.h"

namespace kavro::transcription {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

// SetUp skips every test when this interpreter is absent, so the scripts always run under this
// absolute path and never under whatever python3 is first on PATH.
constexpr char kPython[] = "/usr/bin/python3";

// Each test gets its own dir_ holding the stub packages and calls.json. _record appends to
// calls.json, so the file gathers every stub call from every script run in one test, in order;
// calls().back() is the latest call.
class BridgeScriptTest : public ::testing::Test {
 protected:
  // The skip check comes first, so nothing is written when there is no interpreter; every stub
  // exists before any test body runs a script.
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
    // This folder becomes the whole PYTHONPATH, so `import funasr`, `import mlx_whisper` and the
    // rest resolve to the files written below.
    const fs::path stubs = dir_ / "stubs";
    // Each stub records what it was asked in calls.json and answers fixed data.
    const std::string record =
        "import json, os\n"
        "def _record(name, **kw):\n"
        "    with open(os.environ['STUB_TRACE'], 'a') as f:\n"
        "        f.write(json.dumps({'call': name, **{k: v for k, v in kw.items()"
        " if isinstance(v, (str, int, float, type(None)))}}) + '\\n')\n"
        "    if os.environ.get('STUB_FAIL'):\n"
        "        raise RuntimeError('the hub did not answer')\n";
    // generate prints a log line on standard output before the script prints its JSON, so
    // parse_funasr_json must find the JSON after other text. Speakers are numbered from 0 here;
    // the test expects spk 1 to come back as "spk-2".
    write_file(stubs / "funasr" / "__init__.py",
               record +
                   "class AutoModel:\n"
                   "    def __init__(self, **kw): _record('AutoModel', **kw)\n"
                   "    def generate(self, **kw):\n"
                   "        _record('generate', **kw)\n"
                   "        print('funasr log line')\n"
                   "        return [{'text': '你好世界', 'sentence_info': [{'sentence': '你好',"
                   " 'start': 0, 'end': 800, 'spk': 0}, {'sentence': '世界', 'start': 800,"
                   " 'end': 1600, 'spk': 1}]}]\n");
    // Times are in seconds; segments_of must turn the second segment's start of 1.5 into startMs
    // 1500.
    write_file(stubs / "mlx_whisper" / "__init__.py",
               record +
                   "def transcribe(audio, **kw):\n"
                   "    _record('transcribe', audio=audio, **kw)\n"
                   "    return {'language': 'en', 'segments': [{'text': ' hello', 'start': 0.0,"
                   " 'end': 1.5}, {'text': ' world', 'start': 1.5, 'end': 3.0}]}\n");
    // The single segment ends at 1.25 s, which the qwen3 check expects as endMs 1250.
    write_file(stubs / "mlx_qwen3_asr" / "__init__.py",
               record +
                   "def transcribe(audio, **kw):\n"
                   "    _record('transcribe', audio=audio, **kw)\n"
                   "    return {'segments': [{'text': 'hello', 'start': 0, 'end': 1.25}]}\n");
    // generate answers three lines, two tagged "[start-end] [Sn] text" and one bare "noise". The
    // moss check expects two segments, so the untagged line is dropped and S1 and S2 map to spk-1
    // and spk-2. load's recorded repo is what the download test checks.
    write_file(stubs / "mlx_lm" / "__init__.py",
               record +
                   "def load(repo):\n"
                   "    _record('load', repo=repo)\n"
                   "    return 'model', 'tokenizer'\n"
                   "def generate(model, tokenizer, **kw):\n"
                   "    _record('generate', prompt=kw.get('prompt'))\n"
                   "    return '[0.0-1.5] [S1] hello\\n[1.5-3.0] [S2] world\\nnoise\\n'\n");
    // One sample at 16 kHz. There is no _record here, so reading audio never adds a line to
    // calls.json.
    write_file(stubs / "soundfile" / "__init__.py", "def read(path):\n    return [0.0], 16000\n");
    // Only load_model is recorded, so after a whisperx run the last call holds download_root and
    // the initial prompt taken from asr_options. The padded text ' hi ' is expected back trimmed
    // as "hi".
    write_file(stubs / "whisperx" / "__init__.py",
               record +
                   "class _Model:\n"
                   "    def transcribe(self, audio, batch_size):\n"
                   "        return {'language': 'en', 'segments': [{'text': ' hi ', 'start': 0.5,"
                   " 'end': 1.0}]}\n"
                   "def load_model(arch, device, **kw):\n"
                   "    _record('load_model', arch=arch, device=device,"
                   " download_root=kw.get('download_root'),"
                   " prompt=kw.get('asr_options', {}).get('initial_prompt'))\n"
                   "    return _Model()\n"
                   "def load_audio(path):\n"
                   "    return [path]\n");
    // Embeddings that tell the spans apart: [sample count, first sample].
    write_file(stubs / "sherpa_onnx" / "__init__.py",
               record +
                   "class SpeakerEmbeddingExtractorConfig:\n"
                   "    def __init__(self, model, num_threads=1):\n"
                   "        _record('config', model=model, num_threads=num_threads)\n"
                   "        self.model = model\n"
                   "    def validate(self):\n"
                   "        return os.path.exists(self.model)\n"
                   "class _Stream:\n"
                   "    def __init__(self): self.samples = []\n"
                   "    def accept_waveform(self, sample_rate, waveform):\n"
                   "        assert sample_rate == 16000\n"
                   "        self.samples.extend(waveform)\n"
                   "    def input_finished(self): pass\n"
                   "class SpeakerEmbeddingExtractor:\n"
                   "    def __init__(self, config): self.dim = 2\n"
                   "    def create_stream(self): return _Stream()\n"
                   "    def is_ready(self, stream): return len(stream.samples) >= 1600\n"
                   "    def compute(self, stream):\n"
                   "        return [float(len(stream.samples)), stream.samples[0]]\n");
    // The hub client: a snapshot lands in HF_HOME.
    write_file(
        stubs / "huggingface_hub" / "__init__.py",
        record +
            "def snapshot_download(repo_id, **kw):\n"
            "    _record('snapshot_download', repo_id=repo_id,"
            " hf_home=os.environ.get('HF_HOME'), endpoint=os.environ.get('HF_ENDPOINT'))\n"
            "    folder = os.path.join(os.environ['HF_HOME'], 'hub', repo_id.replace('/', '--'))\n"
            "    os.makedirs(folder, exist_ok=True)\n"
            "    open(os.path.join(folder, 'weights.safetensors'), 'w').write('w')\n"
            "    return folder\n");
    // Hands back the ffmpeg found on PATH, so scripts that ask this package for a decoder use the
    // system ffmpeg.
    write_file(stubs / "imageio_ffmpeg" / "__init__.py",
               "import shutil\n"
               "def get_ffmpeg_exe():\n"
               "    return shutil.which('ffmpeg')\n");
    // Set last; run, the download lambda and the failure loops all read it as PYTHONPATH.
    stubs_ = stubs;
  }

  // Runs a script; answers its standard output (the test fails on an error).
  std::string run(const std::string& script, std::vector<std::string> args) {
    // Failures are reported through EXPECT rather than ASSERT, so a failing script lets the test
    // go on, and its checks then see an empty string.
    ProcessOptions p;
    // KAVRO_STT_SCRIPTS_DIR is a compile-time definition naming the folder of the scripts under
    // test.
    p.argv = {kPython, (fs::path(KAVRO_STT_SCRIPTS_DIR) / script).string()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.set_env["PYTHONPATH"] = stubs_.string();
    p.set_env["STUB_TRACE"] = (dir_ / "calls.json").string();
    // Clearing HF_ENDPOINT keeps an outer setting out of the hub stub's recorded endpoint, so any
    // endpoint seen in calls.json comes from the script itself.
    p.unset_env = {"HF_ENDPOINT"};
    Result<ProcessOutput> out = run_process(p);
    EXPECT_TRUE(out.ok() && out->status.success())
        << script << ": " << (out.ok() ? out->stderr_text : out.error());
    return out.ok() ? out->stdout_text : "";
  }
  // Parses calls.json as one JSON object per newline-ended line. _record always ends each entry
  // with a newline, so no entry is skipped.
  std::vector<Json> calls() {
    std::vector<Json> out;
    std::string text = read_file(dir_ / "calls.json");
    // s is the start of the current line and e its newline; the loop stops when no newline follows
    // s, dropping any unterminated tail.
    for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
      out.push_back(Json::parse(text.substr(s, e - s)));
    }
    return out;
  }
  // The mlx, qwen3, moss and whisperx scripts are all read through the whisper normaliser, so each
  // must write the same whisper-style file.
  std::vector<Json> segments_of(const fs::path& file) {
    return stt::normalize_whisper_output(Json::parse(read_file(file)));
  }

  kavro::testing::TempDir dir_;
  fs::path stubs_;
};

// The funasr script has no output file: its result is the JSON it prints after the engine's log
// lines.
TEST_F(BridgeScriptTest, FunasrPrintsOneJsonLineAfterItsLogs) {
  const std::string out =
      run("funasr_transcribe.py", {"/a.wav", "--model-dir", "/m", "--expected-speakers", "2",
                                   "--hotword", "甲 乙", "--prompt", "ctx"});
  // The whole standard output goes in, log line included.
  Result<Json> parsed = stt::parse_funasr_json(out);
  ASSERT_TRUE(parsed.ok()) << out;
  const Json normal = stt::normalize_funasr_output(*parsed);
  EXPECT_EQ(normal["text"], "你好世界");
  // The stub's spk 1 becomes "spk-2": funasr speaker numbers are shifted up by one.
  EXPECT_EQ(normal["segments"][1]["speakerId"], "spk-2");
  const std::vector<Json> c = calls();
  // Exactly two calls, AutoModel then generate, so c[1] is the generate call.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["input"], "/a.wav");
  EXPECT_EQ(c[1]["hotword"], "甲 乙");
  // The command-line "2" reaches the engine as the integer 2, under the engine's own keyword
  // preset_spk_num.
  EXPECT_EQ(c[1]["preset_spk_num"], 2);
}

// The four scripts that write a result file: each run is checked through the file it wrote and the
// last stub call it made.
TEST_F(BridgeScriptTest, JsonFileScriptsWriteTheirOutputFile) {
  const fs::path mlx = dir_ / "mlx-output.json";
  run("mlx_transcribe.py", {"/a.wav", "--model-dir", "/m", "--output", mlx.string(), "--hotword",
                            "Kavro", "--prompt", "weekly"});
  std::vector<Json> s = segments_of(mlx);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["startMs"], 1500);
  // The prompt and then the hotword, joined by one space: "weekly" + "Kavro" gives "weekly Kavro".
  EXPECT_EQ(calls().back()["initial_prompt"], "weekly Kavro");

  const fs::path qwen = dir_ / "qwen3-output.json";
  run("qwen3_transcribe.py",
      {"/a.wav", "--model-dir", "/m", "--model", "mlx-community/Qwen3-ASR-1.7B-8bit", "--region",
       "global", "--output", qwen.string(), "--context", "hw ctx"});
  // 1.25 s from the stub becomes 1250 ms.
  EXPECT_EQ(segments_of(qwen)[0]["endMs"], 1250);
  EXPECT_EQ(calls().back()["context"], "hw ctx");
  // The --model repository is passed through to transcribe as its model argument, and --context is
  // passed unchanged.
  EXPECT_EQ(calls().back()["model"], "mlx-community/Qwen3-ASR-1.7B-8bit");

  const fs::path moss = dir_ / "moss-output.json";
  run("moss_transcribe.py",
      {"/a.wav", "--model-dir", "/m", "--model", "kavro-ai/moss-transcribe-diarize-mlx-8bit",
       "--region", "cn", "--output", moss.string()});
  // Three generated lines give two segments, because the untagged "noise" line is dropped.
  s = segments_of(moss);
  ASSERT_EQ(s.size(), 2u);
  // Moss tags count from S1 and keep that number (S1 gives spk-1), unlike funasr's shift from 0.
  EXPECT_EQ(s[0]["speakerId"], "spk-1");
  EXPECT_EQ(s[1]["speakerId"], "spk-2");
  EXPECT_EQ(s[1]["endMs"], 3000);

  const fs::path wx = dir_ / "whisperx-output.json";
  run("whisperx_transcribe.py",
      {"/a.wav", "--model-dir", "/m", "--model", "Systran/faster-whisper-large-v3", "--region",
       "global", "--output", wx.string(), "--context", "names"});
  s = segments_of(wx);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["text"], "hi");
  // The --model-dir folder becomes load_model's download_root, and --context becomes its initial
  // prompt.
  EXPECT_EQ(calls().back()["download_root"], "/m");
  EXPECT_EQ(calls().back()["prompt"], "names");
}

// The voiceprint script decodes real audio through ffmpeg and embeds only the spans it can use;
// the stub's embedding starts with the sample count it received.
TEST_F(BridgeScriptTest, VoiceprintScriptEmbedsEachUsableSpan) {
  KAVRO_REQUIRE_PROGRAMS("ffmpeg");
  const fs::path wav = dir_ / "two-seconds.wav";
  ProcessOptions make;
  make.argv = {
      "ffmpeg", "-v", "error", "-y",    "-f",        "lavfi", "-i", "sine=frequency=300:duration=2",
      "-ac",    "2",  "-ar",   "44100", wav.string()};
  // A 2 s stereo 44.1 kHz tone. The stub asserts a 16 kHz rate, and a 1 s span must give 16000
  // samples, so the script has to resample and downmix to mono.
  ASSERT_TRUE(run_process(make)->status.success());
  const fs::path model = dir_ / "model.onnx";
  // The content does not matter: the stub's validate only checks that the model file exists.
  write_file(model, "onnx");
  const fs::path segments = dir_ / "segments.json";
  // Seven spans, of which only s1 and s2 are expected back. "short" covers 50 ms, which is 800
  // samples at 16 kHz, below the stub's readiness threshold of 1600. The others have a fractional
  // start, a range past the 2 s audio, a numeric id, or null times.
  write_file(segments, R"([{"endMs":1000,"id":"s1","startMs":0},)"
                       R"({"endMs":2500,"id":"s2","startMs":1500},)"
                       R"({"endMs":1000,"id":"float","startMs":0.5},)"
                       R"({"endMs":1050,"id":"short","startMs":1000},)"
                       R"({"endMs":9000,"id":"past","startMs":8000},)"
                       R"({"endMs":1000,"id":7,"startMs":0},)"
                       R"({"endMs":null,"id":"none","startMs":null}])");
  const std::string out = run("sherpa_voiceprint.py", {wav.string(), "--model", model.string(),
                                                       "--segments-json-file", segments.string()});
  // The funasr parser is reused to pull the JSON object out of the script's standard output.
  Result<Json> parsed = stt::parse_funasr_json(out);
  ASSERT_TRUE(parsed.ok()) << out;
  const Json& list = (*parsed)["embeddings"];
  ASSERT_EQ(list.size(), 2u) << out;
  EXPECT_EQ(list[0]["id"], "s1");
  // s1 spans 0–1000 ms: 1000 ms × 16 samples/ms = 16000.
  EXPECT_EQ(list[0]["embedding"][0], 16000.0);  // 1 s at 16 kHz
  EXPECT_EQ(list[1]["id"], "s2");
  // s2 asks for 1500–2500 ms, but the audio ends at 2000 ms: 500 ms × 16 = 8000 samples.
  EXPECT_EQ(list[1]["embedding"][0], 8000.0);  // cut at the end of the audio
  // The first recorded call is the extractor config, which must name the --model path.
  EXPECT_EQ(calls().front()["model"], model.string());

  // Failures: the reason on standard error, exit status 1.
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // An unreadable audio file, a model path that does not exist (so validate fails), and a missing
  // --segments-json-file. All three must exit 1.
  const std::vector<Case> cases = {
      {{(dir_ / "missing.wav").string(), "--model", model.string(), "--segments-json-file",
        segments.string()},
       "sherpa_voiceprint: cannot decode audio"},
      {{wav.string(), "--model", (dir_ / "none.onnx").string(), "--segments-json-file",
        segments.string()},
       "sherpa_voiceprint: invalid speaker model"},
      {{wav.string(), "--model", model.string()}, "the following arguments are required"},
  };
  // Run directly rather than through run(), because run() expects success.
  for (const Case& c : cases) {
    ProcessOptions p;
    p.argv = {kPython, (fs::path(KAVRO_STT_SCRIPTS_DIR) / "sherpa_voiceprint.py").string()};
    p.argv.insert(p.argv.end(), c.args.begin(), c.args.end());
    p.set_env["PYTHONPATH"] = stubs_.string();
    p.set_env["STUB_TRACE"] = (dir_ / "calls.json").string();
    Result<ProcessOutput> failed = run_process(p);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed->status.exit_code, 1) << c.reason;
    EXPECT_NE(failed->stderr_text.find(c.reason), std::string::npos) << failed->stderr_text;
    // Nothing at all on standard output, so no reader can mistake a failed run for a result.
    EXPECT_EQ(failed->stdout_text, "") << c.reason;
  }
}

// Each engine's download mode: the engine's tooling is asked for the model
// the caller names, and .ready appears only when it succeeded.
TEST_F(BridgeScriptTest, DownloadModeMarksTheFolderReadyOnlyAfterSuccess) {
  // A local HTTP server serves the voiceprint weights, because that script fetches its model over
  // HTTP rather than through an engine stub.
  auto server = kavro::testing::HttpServer::start();
  ASSERT_TRUE(server.ok());
  // The digest passed as --sha256 is computed from this exact body.
  const std::string campp = "campplus weights";
  (*server)->route("/campp.onnx", kavro::testing::CannedResponse{.body = campp});
  // An empty call marks the voiceprint case, which has no stub call to check.
  struct Case {
    std::string script;
    std::vector<std::string> extra;
    std::string call;  // the engine call the download makes
    std::string key;   // and what it was asked for
    std::string value;
  };
  // funasr and mlx run without --model, so their default repositories are checked. qwen3 uses the
  // cn region, which the checks below tie to a mirror endpoint.
  const std::vector<Case> cases = {
      {"funasr_transcribe.py",
       {},
       "AutoModel",
       "model",
       "iic/speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch"},
      {"mlx_transcribe.py",
       {},
       "snapshot_download",
       "repo_id",
       "mlx-community/whisper-large-v3-turbo"},
      {"qwen3_transcribe.py",
       {"--model", "mlx-community/Qwen3-ASR-0.6B-4bit", "--region", "cn"},
       "snapshot_download",
       "repo_id",
       "mlx-community/Qwen3-ASR-0.6B-4bit"},
      {"moss_transcribe.py",
       {"--model", "kavro-ai/moss-transcribe-diarize-mlx-8bit", "--region", "global"},
       "load",
       "repo",
       "kavro-ai/moss-transcribe-diarize-mlx-8bit"},
      {"whisperx_transcribe.py",
       {"--model", "Systran/faster-whisper-large-v3", "--region", "global"},
       "load_model",
       "arch",
       "Systran/faster-whisper-large-v3"},
      {"sherpa_voiceprint.py",
       {"--sha256", sha256_hex(campp), "--url", (*server)->url("/campp.onnx")},
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A separate folder per script, so one case's marker or files never affect another.
    const fs::path folder = dir_ / ("model-" + c.script);
    // HF_HOME and MODELSCOPE_CACHE both point at the model folder, where the hub stub writes its
    // snapshot. With fail set, STUB_FAIL makes every recorded stub call raise.
    auto download = [&](bool fail, std::vector<std::string> extra) {
      ProcessOptions p;
      p.argv = {kPython, (fs::path(KAVRO_STT_SCRIPTS_DIR) / c.script).string(), "--download-models",
                "--model-dir", folder.string()};
      p.argv.insert(p.argv.end(), extra.begin(), extra.end());
      p.set_env["PYTHONPATH"] = stubs_.string();
      p.set_env["STUB_TRACE"] = (dir_ / "calls.json").string();
      p.set_env["HF_HOME"] = folder.string();
      p.set_env["MODELSCOPE_CACHE"] = folder.string();
      p.unset_env = {"HF_ENDPOINT"};
      if (fail) p.set_env["STUB_FAIL"] = "1";
      Result<ProcessOutput> out = run_process(p);
      EXPECT_TRUE(out.ok());
      return out.ok() ? *out : ProcessOutput{};
    };
    // A failed fetch (the last one left a marker): no marker afterwards.
    write_file(folder / ".ready", "");
    // The voiceprint download does not go through a failing stub, so its failure comes from a
    // wrong digest instead. failing[1] is the value after "--sha256".
    std::vector<std::string> failing = c.extra;
    if (c.call.empty()) failing[1] = sha256_hex("something else");  // sherpa: a wrong digest
    // A .ready left over from an earlier run is in place, and the failed run must remove it.
    ProcessOutput failed = download(true, failing);
    EXPECT_EQ(failed.status.exit_code, 1) << failed.stderr_text;
    EXPECT_NE(failed.stderr_text.find("model download failed"), std::string::npos)
        << failed.stderr_text;
    EXPECT_FALSE(fs::exists(folder / ".ready"));

    ProcessOutput done = download(false, c.extra);
    EXPECT_EQ(done.status.exit_code, 0) << done.stderr_text;
    EXPECT_TRUE(fs::exists(folder / ".ready"));
    // No .ready.tmp may be left behind after a successful run.
    EXPECT_FALSE(fs::exists(folder / ".ready.tmp"));
    if (c.call.empty()) {
      // The weights land under this fixed file name, with no .part file left.
      EXPECT_EQ(read_file(folder / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"), campp);
      EXPECT_FALSE(fs::exists(folder / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx.part"));
      continue;
    }
    const Json last = calls().back();
    EXPECT_EQ(last["call"], c.call);
    EXPECT_EQ(last[c.key], c.value);
    if (c.script == "qwen3_transcribe.py") {
      // For the cn region the script sets the mirror endpoint itself; HF_ENDPOINT was cleared from
      // the environment.
      EXPECT_EQ(last["endpoint"], "https://hf-mirror.com");
    }
    if (c.script == "whisperx_transcribe.py") {
      // whisperx downloads into the --model-dir folder.
      EXPECT_EQ(last["download_root"], folder.string());
    }
  }
  // Without --download-models the audio is still required.
  ProcessOptions p;
  // Neither audio nor --download-models is given, so argument parsing must fail with usage status
  // 2.
  p.argv = {kPython,       (fs::path(KAVRO_STT_SCRIPTS_DIR) / "qwen3_transcribe.py").string(),
            "--model-dir", "/m",
            "--model",     "r",
            "--region",    "cn"};
  Result<ProcessOutput> out = run_process(p);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.exit_code, 2);
}

// An option the mlx script does not declare makes argument parsing exit 2 and name the rejected
// option and its value.
TEST_F(BridgeScriptTest, AnUnknownOptionIsRefused) {
  ProcessOptions p;
  p.argv = {kPython,  (fs::path(KAVRO_STT_SCRIPTS_DIR) / "mlx_transcribe.py").string(),
            "/a.wav", "--model-dir",
            "/m",     "--output",
            "/o",     "--language",
            "en"};
  p.set_env["PYTHONPATH"] = stubs_.string();
  Result<ProcessOutput> out = run_process(p);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.exit_code, 2);
  EXPECT_NE(out->stderr_text.find("unrecognized arguments: --language en"), std::string::npos);
}

}  // namespace
}  // namespace kavro::transcription
