// transcription/bridge_scripts_test.cpp
// The five bridge scripts run under Debian's python3 with stub engine
// packages on PYTHONPATH (the real packages cannot be installed here): each
// parses its exact command line, calls its engine and leaves the shape the
// adapters read back.
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "transcription/engines/output_normalise.h"

namespace kavro::transcription {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

constexpr char kPython[] = "/usr/bin/python3";

class BridgeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
    const fs::path stubs = dir_ / "stubs";
    // Each stub records what it was asked in calls.json and answers fixed data.
    const std::string record =
        "import json, os\n"
        "def _record(name, **kw):\n"
        "    with open(os.environ['STUB_TRACE'], 'a') as f:\n"
        "        f.write(json.dumps({'call': name, **{k: v for k, v in kw.items()"
        " if isinstance(v, (str, int, float, type(None)))}}) + '\\n')\n";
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
    write_file(stubs / "mlx_whisper" / "__init__.py",
               record +
                   "def transcribe(audio, **kw):\n"
                   "    _record('transcribe', audio=audio, **kw)\n"
                   "    return {'language': 'en', 'segments': [{'text': ' hello', 'start': 0.0,"
                   " 'end': 1.5}, {'text': ' world', 'start': 1.5, 'end': 3.0}]}\n");
    write_file(stubs / "mlx_qwen3_asr" / "__init__.py",
               record +
                   "def transcribe(audio, **kw):\n"
                   "    _record('transcribe', audio=audio, **kw)\n"
                   "    return {'segments': [{'text': 'hello', 'start': 0, 'end': 1.25}]}\n");
    write_file(stubs / "mlx_lm" / "__init__.py",
               record +
                   "def load(repo):\n"
                   "    _record('load', repo=repo)\n"
                   "    return 'model', 'tokenizer'\n"
                   "def generate(model, tokenizer, **kw):\n"
                   "    _record('generate', prompt=kw.get('prompt'))\n"
                   "    return '[0.0-1.5] [S1] hello\\n[1.5-3.0] [S2] world\\nnoise\\n'\n");
    write_file(stubs / "soundfile" / "__init__.py", "def read(path):\n    return [0.0], 16000\n");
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
    stubs_ = stubs;
  }

  // Runs a script; answers its standard output (the test fails on an error).
  std::string run(const std::string& script, std::vector<std::string> args) {
    ProcessOptions p;
    p.argv = {kPython, (fs::path(KAVRO_STT_SCRIPTS_DIR) / script).string()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.set_env["PYTHONPATH"] = stubs_.string();
    p.set_env["STUB_TRACE"] = (dir_ / "calls.json").string();
    p.unset_env = {"HF_ENDPOINT"};
    Result<ProcessOutput> out = run_process(p);
    EXPECT_TRUE(out.ok() && out->status.success())
        << script << ": " << (out.ok() ? out->stderr_text : out.error());
    return out.ok() ? out->stdout_text : "";
  }
  std::vector<Json> calls() {
    std::vector<Json> out;
    std::string text = read_file(dir_ / "calls.json");
    for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) {
      out.push_back(Json::parse(text.substr(s, e - s)));
    }
    return out;
  }
  std::vector<Json> segments_of(const fs::path& file) {
    return stt::normalize_whisper_output(Json::parse(read_file(file)));
  }

  kavro::testing::TempDir dir_;
  fs::path stubs_;
};

TEST_F(BridgeScriptTest, FunasrPrintsOneJsonLineAfterItsLogs) {
  const std::string out =
      run("funasr_transcribe.py", {"/a.wav", "--model-dir", "/m", "--expected-speakers", "2",
                                   "--hotword", "甲 乙", "--prompt", "ctx"});
  Result<Json> parsed = stt::parse_funasr_json(out);
  ASSERT_TRUE(parsed.ok()) << out;
  const Json normal = stt::normalize_funasr_output(*parsed);
  EXPECT_EQ(normal["text"], "你好世界");
  EXPECT_EQ(normal["segments"][1]["speakerId"], "spk-2");
  const std::vector<Json> c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["input"], "/a.wav");
  EXPECT_EQ(c[1]["hotword"], "甲 乙");
  EXPECT_EQ(c[1]["preset_spk_num"], 2);
}

TEST_F(BridgeScriptTest, JsonFileScriptsWriteTheirOutputFile) {
  const fs::path mlx = dir_ / "mlx-output.json";
  run("mlx_transcribe.py", {"/a.wav", "--model-dir", "/m", "--output", mlx.string(), "--hotword",
                            "Kavro", "--prompt", "weekly"});
  std::vector<Json> s = segments_of(mlx);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1]["startMs"], 1500);
  EXPECT_EQ(calls().back()["initial_prompt"], "weekly Kavro");

  const fs::path qwen = dir_ / "qwen3-output.json";
  run("qwen3_transcribe.py",
      {"/a.wav", "--model-dir", "/m", "--model", "mlx-community/Qwen3-ASR-1.7B-8bit", "--region",
       "global", "--output", qwen.string(), "--context", "hw ctx"});
  EXPECT_EQ(segments_of(qwen)[0]["endMs"], 1250);
  EXPECT_EQ(calls().back()["context"], "hw ctx");
  EXPECT_EQ(calls().back()["model"], "mlx-community/Qwen3-ASR-1.7B-8bit");

  const fs::path moss = dir_ / "moss-output.json";
  run("moss_transcribe.py",
      {"/a.wav", "--model-dir", "/m", "--model", "kavro-ai/moss-transcribe-diarize-mlx-8bit",
       "--region", "cn", "--output", moss.string()});
  s = segments_of(moss);
  ASSERT_EQ(s.size(), 2u);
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
  EXPECT_EQ(calls().back()["download_root"], "/m");
  EXPECT_EQ(calls().back()["prompt"], "names");
}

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
