// transcription/engines/adapters_test.cpp
// The seven adapters against the fake sidecar and the fake interpreter, with
// the real ffmpeg converting the audio: command lines, the audio handed over,
// scratch folders, outputs and failure texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/path_text.h"
#include "transcription/engines/engine_table.h"
#include "transcription/engines/engine_test_fixture.h"
#include "transcription/engines/python_adapters.h"
#include "transcription/engines/sidecar_adapters.h"
#include "transcription/engines/sidecar_support.h"

namespace kavro::stt {
namespace {

namespace fs = std::filesystem;
using test::SttTestEnv;
using Args = std::vector<std::string>;

// Region or script suffixes after "-" or "_" are dropped, case is lowered and spaces are trimmed.
// Missing, blank, any-case "auto", "yue" and a leading dash all map to "auto".
TEST(WhisperLanguageArg, Table) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"zh-CN", "zh"}, {"EN", "en"},     {"pt_BR", "pt"}, {"yue", "auto"}, {std::nullopt, "auto"},
      {"  ", "auto"},  {"AUTO", "auto"}, {" fa ", "fa"},  {"nl-BE", "nl"}, {"-en", "auto"}};
  // A missing language is shown as "-" in a failure message.
  for (const auto& [in, out] : cases) EXPECT_EQ(whisper_language_arg(in), out) << in.value_or("-");
}

// The context is trimmed, then the hotwords are appended after one space; when both are blank the
// result is nullopt.
TEST(WhisperCommand, PromptFromContextAndHotwords) {
  SttRequest r;
  r.prior_context = "  weekly sync  ";
  r.hotwords = "Kavro Tolvimark";
  EXPECT_EQ(whisper_prompt(r), "weekly sync Kavro Tolvimark");
  r.prior_context = std::nullopt;
  EXPECT_EQ(whisper_prompt(r), "Kavro Tolvimark");
  r.prior_context = "   ";
  r.hotwords = "";
  EXPECT_EQ(whisper_prompt(r), std::nullopt);
  // With no prompt the argument list ends at the thread count and carries no --prompt.
  EXPECT_EQ(whisper_command_args("m.bin", "in.wav", "out", "auto", "4", std::nullopt),
            (Args{"-m", "m.bin", "-f", "in.wav", "-oj", "-of", "out", "-l", "auto", "-t", "4"}));
  // The prompt is trimmed again: " p " becomes "p".
  EXPECT_EQ(whisper_command_args("m", "w", "o", "en", "2", " p ").back(), "p");
}

// An empty context adds no --context. The token limit, greedy decoding and no token streaming are
// always passed.
TEST(VibeVoiceCommand, ArgumentsAndComponentCheck) {
  EXPECT_EQ(vibevoice_command_args("e", "l", "3", ""),
            (Args{"--vae-model", "e", "--lm-model", "l", "-t", "3", "--max-tokens", "16384",
                  "--greedy", "--no-token-stream"}));
  // Unlike whisper, the VibeVoice context is passed untrimmed.
  EXPECT_EQ(vibevoice_command_args("e", "l", "3", " a b ").back(), " a b ");
  EXPECT_TRUE(vibevoice_help_ok("--audio --audiotoken-stream"));
  EXPECT_FALSE(vibevoice_help_ok("usage: --audio FILE"));
  EXPECT_TRUE(vibevoice_help_ok(""));
  EXPECT_TRUE(vibevoice_help_ok("--audio ---READY---"));
}

// Each way a VibeVoice run can fail, with its text.
TEST(VibeVoiceRun, FailureTexts) {
  const std::string program = "/rt/vibeasr";
  // Builds a finished run with the given stdin error, bytes written to stdin, exit code and
  // standard error.
  auto ran = [](std::optional<std::string> stdin_error, size_t written, int code,
                std::string err) {
    ProcessOutput out;
    out.status.exit_code = code;
    out.stdin_error = std::move(stdin_error);
    out.stdin_written = written;
    out.stderr_text = std::move(err);
    return Result<ProcessOutput>(std::move(out));
  };
  // Start and wait failures keep only the OS reason after the program prefix. Any stdin error is
  // reported as it stands, whatever the exit code or bytes written. A nonzero exit reports the
  // last standard error line. Success with warnings is no failure.
  struct Case {
    const char* name;
    Result<ProcessOutput> run;
    std::optional<std::string> message;
  } cases[] = {
      {"cannot start",
       Result<ProcessOutput>(
           NotFound("cannot start /rt/vibeasr: No such file or directory (os error 2)")),
       "无法启动 VibeVoice：No such file or directory (os error 2)"},
      {"the wait fails",
       Result<ProcessOutput>(Error("cannot wait for /rt/vibeasr: Bad file descriptor (os error 9)")),
       "VibeVoice 运行失败：Bad file descriptor (os error 9)"},
      {"the path is refused at once", ran("Broken pipe (os error 32)", 0, 0, ""),
       "Broken pipe (os error 32)"},
      {"the path is refused halfway", ran("Broken pipe (os error 32)", 3, 1, "boom"),
       "Broken pipe (os error 32)"},
      {"it fails", ran(std::nullopt, 20, 1, "loading\nerror: model file is damaged\n"),
       "VibeVoice 转写失败：error: model file is damaged"},
      {"it succeeds", ran(std::nullopt, 20, 0, "warning: slow\n"), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Status> failed = vibevoice_run_failure(c.run, program);
    ASSERT_EQ(failed.has_value(), c.message.has_value()) << c.name;
    if (c.message) {
      EXPECT_EQ(failed->message(), *c.message) << c.name;
    }
  }
  // A cancellation for program shutdown is returned unchanged, not rewritten into a VibeVoice
  // message.
  const Status ending = Cancelled(kProgramEnding);
  EXPECT_EQ(vibevoice_run_failure(Result<ProcessOutput>(ending), program), ending);
}

// Adapters run against the sidecars placed by install_runtime, with ffmpeg converting a 1 s WAV.
class SidecarAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("ffmpeg", "ffprobe");
    env_.install_runtime();
    wav_ = env_.make_wav("meeting.wav", 1.0);
  }
  // Installs a model folder holding ggml-<model name>.bin, the file the whisper adapter looks for.
  SttRequest whisper_request(models::WhisperModel model = models::WhisperModel::kSmallQ5_1) {
    models::WhisperProviderConfig c;
    c.model = model;
    SttRequest r;
    r.provider = c;
    r.audio_path = wav_.string();
    r.model_dir =
        env_.install_model("whisper", std::string(models::whisper_model_name(model)),
                           {"ggml-" + std::string(models::whisper_model_name(model)) + ".bin"});
    return r;
  }
  SttTestEnv env_;
  fs::path wav_;
};

TEST_F(SidecarAdapterTest, WhisperRunsOnAMono16kWavInAPrivateScratchFolder) {
  SttRequest r = whisper_request();
  r.language = "zh-CN";
  r.hotwords = "Kavro";
  Result<SttOutput> out = WhisperAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  // The text is the segment texts joined by a space.
  EXPECT_EQ(out->text, "hello world");  // segments "hello", "world"
  ASSERT_EQ(out->segments.size(), 2u);
  // With no diarisation every segment gets speaker spk-1 and raw speaker "0", and ids count from
  // seg-1.
  EXPECT_EQ(out->segments[0], Json::parse(R"({"id":"seg-1","text":"hello","startMs":0,
    "endMs":1500,"speakerId":"spk-1","speakerName":"发言人1","rawSpeaker":"0"})"));
  const Args argv = env_.argv("whisper");
  // The sidecar writes its scratch folder path on the first line and the folder's mode on the
  // second; "700" means only the owner can open it.
  const std::string scratch = env_.trace("whisper", "scratch");
  const std::string folder = scratch.substr(0, scratch.find('\n'));
  EXPECT_EQ(scratch.substr(scratch.find('\n') + 1), "700");
  // "zh-CN" becomes "zh", the hotwords alone form the prompt, and input and output both sit in the
  // scratch folder.
  EXPECT_EQ(argv, (Args{"-m", path_to_text(r.model_dir / "ggml-small-q5_1.bin"), "-f",
                        folder + "/input.wav", "-oj", "-of", folder + "/whisper-output", "-l", "zh",
                        "-t", sidecar_threads(), "--prompt", "Kavro"}));
  // The sidecar received mono 16 kHz 16-bit audio.
  EXPECT_EQ(env_.trace("whisper", "wav"), "channels=1 rate=16000 bits=16");
  // The scratch folder is removed once the call returns.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SidecarAdapterTest, WhisperOutputShapesAndFailures) {
  const SttRequest r = whisper_request();
  // With the result file named after the input rather than after -of, the adapter still succeeds.
  env_.set("whisper", "output", "input-json");
  EXPECT_TRUE(WhisperAdapter().transcribe(env_.context(), r).ok());
  struct Case {
    std::string mode, exit_code, stderr_text, expected;
  };
  // An empty result, no result file, a failing exit with a reason on standard error, and a failing
  // exit with no reason; only the last standard error line is kept.
  const std::vector<Case> cases = {
      {"empty", "0", "", "Whisper 未识别到语音，请确认音频不是静音"},
      {"none", "0", "", "Whisper 未生成转写结果（期望 input.wav.json），音频可能没有可识别的语音"},
      {"file", "3", "whisper_init\nerror: failed to load model\n",
       "Whisper 转写失败：error: failed to load model"},
      {"none", "1", "", "Whisper 转写失败：转写组件未输出原因"},
  };
  for (const Case& c : cases) {
    env_.set("whisper", "output", c.mode);
    env_.set("whisper", "exit", c.exit_code);
    env_.set("whisper", "stderr", c.stderr_text);
    Result<SttOutput> out = WhisperAdapter().transcribe(env_.context(), r);
    EXPECT_EQ(out.error(), c.expected) << c.mode;
    const std::string scratch = env_.trace("whisper", "scratch");
    // The scratch folder is removed on every failure path too.
    EXPECT_FALSE(fs::exists(scratch.substr(0, scratch.find('\n')))) << c.mode;
  }
  env_.set("whisper", "output", "file");
  env_.set("whisper", "exit", "0");
  // A result file that is not JSON must fail the call.
  env_.set("whisper", "json", "{not json");
  EXPECT_FALSE(WhisperAdapter().transcribe(env_.context(), r).ok());
}

TEST_F(SidecarAdapterTest, WhisperRefusesBeforeStartingAnything) {
  SttRequest r = whisper_request();
  r.model_dir = env_.root() / "empty-models";
  r.provider = models::WhisperProviderConfig{.model = models::WhisperModel::kMediumQ5_0};
  Result<SttOutput> out = WhisperAdapter().transcribe(env_.context(), r);
  EXPECT_EQ(out.error(), "Whisper 模型缺失：" + path_to_text(r.model_dir / "ggml-medium-q5_0.bin"));
  // No argv trace, so the missing model was caught before the sidecar started.
  EXPECT_FALSE(fs::exists(env_.runtime() / "whisper.argv"));
  // A non-Whisper provider config is refused with its own message.
  r.provider = models::FunasrProviderConfig{};
  EXPECT_EQ(WhisperAdapter().transcribe(env_.context(), r).error(),
            "Whisper 适配器收到非 Whisper 配置");
  SttRequest bad = whisper_request();
  bad.audio_path = (env_.root() / "garbage.m4a").string();
  kavro::testing::write_file(bad.audio_path, "not audio at all");
  Result<SttOutput> conv = WhisperAdapter().transcribe(env_.context(), bad);
  // rfind at position 0 checks that the error starts with the FFmpeg conversion prefix.
  EXPECT_EQ(conv.error().rfind("FFmpeg 转换音频失败：", 0), 0u) << conv.error();
}

TEST_F(SidecarAdapterTest, VibeVoiceReadsThePathFromStandardInput) {
  SttRequest r;
  r.provider = models::VibeVoiceProviderConfig{};
  r.audio_path = wav_.string();
  r.model_dir =
      env_.install_model("vibeasr", "vibeasr-bitnet-1.5b",
                         {"vibeasr-vae-encoder-i8_s.gguf", "vibeasr-lm-i2_s-embed-q6_k.gguf"});
  r.hotwords = "Kavro";
  // Lines between the markers are the text; the "[ERROR]" line is dropped.
  env_.set("vibeasr", "stdout", "---READY---\n---ACK---\nhello\n[ERROR] x\nworld\n---END---\n");
  Result<SttOutput> out = VibeVoiceAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "hello world");
  const std::string in = env_.trace("vibeasr", "stdin");
  // The last 11 bytes written to stdin are "/input.wav" and a newline, so the converted file's
  // path goes in on standard input.
  EXPECT_EQ(in.substr(in.size() - 11), "/input.wav\n");
  // VibeVoice gets 24 kHz audio, not whisper's 16 kHz.
  EXPECT_EQ(env_.trace("vibeasr", "wav"), "channels=1 rate=24000 bits=16");
  const Args argv = env_.argv("vibeasr");
  EXPECT_EQ(argv[0], "--vae-model");
  EXPECT_EQ(Args(argv.end() - 2, argv.end()), (Args{"--context", "Kavro"}));

  // Nothing between READY and END counts as no speech.
  env_.set("vibeasr", "stdout", "---READY---\n---END---\n");
  EXPECT_EQ(VibeVoiceAdapter().transcribe(env_.context(), r).error(),
            "VibeVoice 未识别到语音，请确认音频不是静音");
  // Help showing single-file mode makes the component mismatch error; clearing it restores the
  // normal help for the next check.
  env_.set("vibeasr", "help", "usage: vibeasr --audio FILE\n");
  EXPECT_EQ(VibeVoiceAdapter().transcribe(env_.context(), r).error(),
            "离线转写组件与当前引擎不匹配（VibeVoice 组件为单文件模式）。"
            "请在设置中删除并重新下载该模型以更新组件，或改用 Whisper 引擎。");
  env_.clear("vibeasr", "help");
  // A missing LM file is reported with its full path.
  fs::remove(r.model_dir / "vibeasr-lm-i2_s-embed-q6_k.gguf");
  EXPECT_EQ(VibeVoiceAdapter().transcribe(env_.context(), r).error(),
            "VibeVoice 模型缺失：" + path_to_text(r.model_dir / "vibeasr-lm-i2_s-embed-q6_k.gguf"));
}

// The Python engines run the fake interpreter, named by the variables.
class PythonAdapterTest : public ::testing::Test {
 protected:
  // All three interpreter variables point at one symlink to KAVRO_FAKE_STT_PYTHON. It records its
  // argv (NUL-separated) and environment into python.<key> files and takes behaviour from files
  // written through set.
  void SetUp() override {
    for (const char* var : {"KAVRO_FUNASR_PYTHON", "KAVRO_MLX_PYTHON", "KAVRO_WHISPERX_PYTHON"}) {
      ::setenv(var, python_.c_str(), 1);
    }
    fs::create_symlink(KAVRO_FAKE_STT_PYTHON, python_);
    model_dir_ = env_.install_model("qwen3", "qwen3-asr-1.7b-8bit", {});
  }
  // setenv changes the whole process, so the variables are removed to keep them out of later
  // tests.
  void TearDown() override {
    for (const char* var : {"KAVRO_FUNASR_PYTHON", "KAVRO_MLX_PYTHON", "KAVRO_WHISPERX_PYTHON"}) {
      ::unsetenv(var);
    }
  }
  // The audio path need not exist: the Python adapters pass it through as given.
  SttRequest request(models::ProviderConfig config) {
    SttRequest r;
    r.provider = std::move(config);
    r.audio_path = "/audio/meeting.m4a";
    r.model_dir = model_dir_;
    return r;
  }
  std::string script(const std::string& name) const {
    return path_to_text(env_.root() / "resources" / name);
  }
  std::string trace(const std::string& key) const {
    return kavro::testing::read_file(python_.string() + "." + key);
  }
  void set(const std::string& key, const std::string& text) {
    kavro::testing::write_file(python_.string() + "." + key, text);
  }
  // The --output argument of the last run.
  std::string output_arg() const {
    Args a = SttTestEnv::split_nul(trace("argv"));
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (a[i] == "--output") return a[i + 1];
    }
    return "";
  }

  SttTestEnv env_;
  // Declared after env_, so env_.root() is ready when this initialiser runs.
  fs::path python_ = env_.root() / "python";
  fs::path model_dir_;
};

TEST_F(PythonAdapterTest, FunasrPrintsItsJsonAfterLogLines) {
  SttRequest r = request(models::FunasrProviderConfig{});
  r.expected_speakers = 3;
  r.hotwords = " 甲 乙 ";
  r.prior_context = "  context ";
  Result<SttOutput> out = FunasrAdapter().transcribe(env_.context(), r);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "你好世界");
  ASSERT_EQ(out->segments.size(), 2u);
  EXPECT_EQ(out->segments[1]["speakerId"], "spk-2");
  // The hotword goes through untrimmed, the prompt trimmed, and three expected speakers become
  // "--expected-speakers 3".
  EXPECT_EQ(SttTestEnv::split_nul(trace("argv")),
            (Args{script("funasr_transcribe.py"), "/audio/meeting.m4a", "--model-dir",
                  path_to_text(model_dir_), "--expected-speakers", "3", "--hotword", " 甲 乙 ",
                  "--prompt", "context"}));
  // funasr gets only MODELSCOPE_CACHE, set to the model folder.
  EXPECT_EQ(trace("env"), "MODELSCOPE_CACHE=" + path_to_text(model_dir_) + "\n");
  r.expected_speakers = 0;
  r.prior_context = "   ";
  r.hotwords = "";
  // With zero speakers and blank context and hotwords, only script, audio, --model-dir and the
  // folder remain: 4 arguments.
  EXPECT_EQ(funasr_command_args("s", r).size(), 4u);
  set("json", "no json here\n");
  // Standard output with no JSON object gives this fixed message.
  EXPECT_EQ(FunasrAdapter().transcribe(env_.context(), r).error(),
            "FunASR did not return JSON output");
}

TEST_F(PythonAdapterTest, JsonFileEnginesCommandLinesAndSpeakers) {
  SttRequest q = request(models::Qwen3ProviderConfig{.model = "qwen3-asr-0.6b-4bit"});
  q.hotwords = " hw ";
  q.prior_context = " ctx ";
  q.language = "en";
  Result<SttOutput> out = Qwen3Adapter().transcribe(env_.context(), q);
  ASSERT_TRUE(out.ok()) << out.error();
  // Hotwords come before the context here ("hw ctx"), the reverse of whisper's prompt order.
  EXPECT_EQ(out->text, "hello world");                // segments "hello", "world"
  EXPECT_EQ(out->segments[1]["speakerId"], "spk-1");  // single speaker
  const std::string output = output_arg();
  EXPECT_EQ(SttTestEnv::split_nul(trace("argv")),
            (Args{script("qwen3_transcribe.py"), "/audio/meeting.m4a", "--model-dir",
                  path_to_text(model_dir_), "--model", "mlx-community/Qwen3-ASR-0.6B-4bit",
                  "--region", "global", "--output", output, "--context", "hw ctx"}));
  EXPECT_EQ(fs::path(output).filename(), "qwen3-output.json");
  // The output file sits in a per-call scratch folder whose name starts with "kavro-stt-".
  EXPECT_EQ(fs::path(output).parent_path().filename().string().rfind("kavro-stt-", 0), 0u);
  EXPECT_FALSE(fs::exists(output));  // the call's scratch folder is gone
  const std::string cache = path_to_text(model_dir_);
  // The qwen3 engine gets both cache variables, each set to the model folder.
  EXPECT_EQ(trace("env"), "MODELSCOPE_CACHE=" + cache + "\nHF_HOME=" + cache + "\n");
  // No model chosen means the 1.7B 8-bit repository.
  EXPECT_EQ(qwen3_repository(std::nullopt), "mlx-community/Qwen3-ASR-1.7B-8bit");

  SttRequest m = request(models::MossProviderConfig{});
  m.prior_context = "ctx only";
  ASSERT_TRUE((out = MossAdapter().transcribe(env_.context(), m)).ok()) << out.error();
  EXPECT_EQ(out->segments[0]["speakerId"], "spk-1");
  EXPECT_EQ(out->segments[1]["speakerId"], "spk-2");
  Args moss = SttTestEnv::split_nul(trace("argv"));
  // Index 5 is the value after --model: script, audio, --model-dir, folder, --model, repository.
  EXPECT_EQ(moss[5], "kavro-ai/moss-transcribe-diarize-mlx-8bit");
  // A context without hotwords adds no --context, so the output path is the last argument.
  EXPECT_EQ(moss.back(), output_arg());  // no --context without hotwords

  SttRequest x = request(models::WhisperXProviderConfig{});
  x.hotwords = " a ";
  ASSERT_TRUE((out = WhisperXAdapter().transcribe(env_.context(), x)).ok()) << out.error();
  Args wx = SttTestEnv::split_nul(trace("argv"));
  EXPECT_EQ(wx[5], "Systran/faster-whisper-large-v3");
  // whisperx trims its hotwords into --context.
  EXPECT_EQ(Args(wx.end() - 2, wx.end()), (Args{"--context", "a"}));

  SttRequest mlx = request(models::MlxProviderConfig{});
  mlx.hotwords = " h ";
  ASSERT_TRUE((out = MlxAdapter().transcribe(env_.context(), mlx)).ok()) << out.error();
  EXPECT_EQ(out->segments[1]["speakerId"], "spk-1");
  Args ma = SttTestEnv::split_nul(trace("argv"));
  // mlx takes no --model or --region, and its --hotword keeps its spaces.
  EXPECT_EQ(Args(ma.begin() + 2, ma.end()), (Args{"--model-dir", path_to_text(model_dir_),
                                                  "--output", output_arg(), "--hotword", " h "}));

  EXPECT_EQ(Qwen3Adapter().transcribe(env_.context(), m).error(), "Qwen3 适配器收到非 Qwen3 配置");
  EXPECT_EQ(MossAdapter().transcribe(env_.context(), q).error(), "MOSS 适配器收到非 MOSS 配置");
  EXPECT_EQ(WhisperXAdapter().transcribe(env_.context(), q).error(),
            "WhisperX 适配器收到非 WhisperX 配置");
}

TEST_F(PythonAdapterTest, AStaleOutputFileIsNeverReturned) {
  // A result file planted in the model folder must never be read, because the adapter reads only
  // from its fresh scratch folder.
  kavro::testing::write_file(model_dir_ / "mlx-output.json", R"({"segments":[{"text":"stale"}]})");
  set("output", "none");
  Result<SttOutput> out =
      MlxAdapter().transcribe(env_.context(), request(models::MlxProviderConfig{}));
  // With no result written, the error is the OS text from opening the missing file.
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  set("output", "file");
  set("json", R"({"segments":[]})");
  // An empty segment list is a success with empty text and no segments.
  out = MlxAdapter().transcribe(env_.context(), request(models::MlxProviderConfig{}));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "");
  EXPECT_TRUE(out->segments.empty());
  set("exit", "2");
  set("stderr", "Traceback\nImportError: no module\n");
  // A failing exit reports the whole standard error with only its trailing newline dropped, not
  // just the last line as whisper does.
  EXPECT_EQ(MlxAdapter().transcribe(env_.context(), request(models::MlxProviderConfig{})).error(),
            "Traceback\nImportError: no module");
}

TEST(EngineTable, EnginesAndModelsPerVariant) {
  using namespace models;
  // An unknown mlx model name still maps to whisper-large-v3-turbo, and qwen3 defaults to the 1.7B
  // model.
  const std::vector<std::pair<ProviderConfig, std::pair<std::string, std::string>>> rows = {
      {FunasrProviderConfig{}, {"funasr", "funasr-paraformer"}},
      {WhisperProviderConfig{.model = WhisperModel::kMediumQ5_0}, {"whisper", "medium-q5_0"}},
      {VibeVoiceProviderConfig{}, {"vibeasr", "vibeasr-bitnet-1.5b"}},
      {MlxProviderConfig{.model = "other"}, {"mlx", "whisper-large-v3-turbo"}},
      {Qwen3ProviderConfig{}, {"qwen3", "qwen3-asr-1.7b-8bit"}},
      {Qwen3ProviderConfig{.model = "qwen3-asr-0.6b-4bit"}, {"qwen3", "qwen3-asr-0.6b-4bit"}},
      {MossProviderConfig{}, {"moss", "moss-transcribe-8bit"}},
      {WhisperXProviderConfig{}, {"whisperx", "whisperx-latest"}},
  };
  for (const auto& [config, ids] : rows) {
    EngineEntry e = engine_entry(config);
    EXPECT_EQ(e.engine_id, ids.first);
    EXPECT_EQ(e.model_id, ids.second);
    // Each adapter reports the same engine id as its table entry.
    EXPECT_EQ(e.adapter.engine(), ids.first);
  }
}

}  // namespace
}  // namespace kavro::stt
