// transcription/engines/sidecar_adapters.cpp
#include "transcription/engines/sidecar_adapters.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_parse.h"
#include "base/log.h"
#include "base/path_text.h"
#include "models/stt_log_target.h"
#include "store/stt_lookup.h"
#include "transcription/engines/output_normalise.h"
#include "transcription/engines/scratch_dir.h"
#include "transcription/engines/sidecar_support.h"
#include "transcription/engines/speaker_clustering.h"
#include "transcription/engines/voiceprint_backend.h"

namespace kavro::stt {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Appends the numeric OS code to the system's message; an error with value 2 ends in " (os error
// 2)".
std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The error_code overload keeps a permission or I/O failure from throwing; such a failure counts
// as the file being absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string whisper_language_arg(const std::optional<std::string>& language) {
  if (!language) return "auto";
  std::string t = trim_text(*language);
  if (t.empty() || lower(t) == "auto") return "auto";
  // Only the part before the first '_' or '-' is compared, lowercased: "pt_BR" gives "pt" and
  // "zh-CN" gives "zh". Without a separator the whole text is used. A code outside the list, such
  // as "sv", falls back to "auto" instead of being passed through.
  size_t cut = t.find_first_of("_-");
  std::string code = lower(t.substr(0, cut));
  static const char* kCodes[] = {"zh", "en", "ja", "de", "ko", "ru", "es",
                                 "fr", "pt", "it", "pl", "tr", "nl", "fa"};
  for (const char* c : kCodes) {
    if (code == c) return code;
  }
  return "auto";
}

std::vector<std::string> whisper_command_args(const std::string& model_path,
                                              const std::string& wav_path,
                                              const std::string& output_base,
                                              const std::string& language,
                                              const std::string& threads,
                                              const std::optional<std::string>& prompt) {
  // -of sets the output base; the adapter later looks for "<base>.json" inside the scratch folder.
  std::vector<std::string> args = {"-m",        model_path, "-f",     wav_path, "-oj",  "-of",
                                   output_base, "-l",       language, "-t",     threads};
  // A prompt of only white space adds no flag; otherwise the trimmed text follows --prompt.
  if (prompt && !trim_text(*prompt).empty()) {
    args.push_back("--prompt");
    args.push_back(trim_text(*prompt));
  }
  return args;
}

std::optional<std::string> whisper_prompt(const SttRequest& request) {
  std::string prompt;
  // The prior context is trimmed, but the hotwords are appended as given. Context "  last line "
  // with hotwords "alpha beta" gives "last line alpha beta". Hotwords alone give just the
  // hotwords, and both empty give none.
  if (request.prior_context) prompt = trim_text(*request.prior_context);
  if (!request.hotwords.empty()) {
    if (!prompt.empty()) prompt += ' ';
    prompt += request.hotwords;
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

Result<SttOutput> WhisperAdapter::transcribe(const SttContext& ctx,
                                             const SttRequest& request) const {
  // The request must carry Whisper settings; the variant is checked before anything touches disk.
  const auto* settings = std::get_if<models::WhisperProviderConfig>(&request.provider.value());
  if (settings == nullptr) return Error("Whisper 适配器收到非 Whisper 配置");
  // The model file name is derived from the configured model, so a model named "base" becomes
  // "ggml-base.bin" in the request's model folder.
  const std::string file_name =
      "ggml-" + std::string(models::whisper_model_name(settings->model)) + ".bin";
  const fs::path model_path = request.model_dir / file_name;
  if (!file_exists(model_path)) return Error("Whisper 模型缺失：" + path_to_text(model_path));
  // The voiceprint backend is checked before any conversion or transcription runs, so a missing
  // diarization model fails at once rather than after the whole run.
  if (settings->campp_diarization) {
    KAVRO_ASSIGN_OR_RETURN(bool available, voiceprint_backend_available(ctx.app));
    if (!available) return Error(kDiarizationModelMissing);
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path sidecar, sidecar_path(ctx.app, "whisper"));
  // The scratch folder holds the converted WAV and whisper's output, so the paths below built from
  // it stay usable only inside this call.
  KAVRO_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::create());
  const fs::path wav = scratch.path() / "input.wav";
  // Whisper gets a 16 kHz mono conversion.
  KAVRO_RETURN_IF_ERROR(convert_to_wav_sr(ctx, request.audio_path, path_to_text(wav), 16000));

  const std::string language = whisper_language_arg(request.language);
  const std::string threads = sidecar_threads();
  ProcessOptions p;
  p.argv.push_back(path_to_text(sidecar));
  for (std::string& a : whisper_command_args(path_to_text(model_path), path_to_text(wav),
                                             path_to_text(scratch.path() / "whisper-output"),
                                             language, threads, whisper_prompt(request))) {
    p.argv.push_back(std::move(a));
  }
  std::error_code ec;
  // A failed size query is logged as 0 bytes instead of stopping the run, since the size only
  // feeds the log line.
  const uintmax_t wav_bytes = fs::file_size(wav, ec);
  logging::log_info(kSttLogTarget, "[stt] whisper 启动：lang=" + language + " threads=" + threads +
                                       " model=" + file_name +
                                       " wav=" + std::to_string(ec ? 0 : wav_bytes) + " bytes");
  Result<ProcessOutput> out = run_tracked(ctx.children.get(), p);
  if (!out.ok()) {
    // A cancelled run returns its own status, so callers can tell it apart from a program that
    // could not start.
    if (out.status().code() == StatusCode::kCancelled) return out.status();
    return Error("无法启动 Whisper：" + start_error_text(out.error(), p.argv[0]));
  }
  if (!out->status.success()) {
    return Error("Whisper 转写失败：" + sidecar_failure_reason(out->stderr_text));
  }
  // The output is looked for under the -of base first, then under the name derived from the input
  // WAV; the error text names only the second.
  fs::path output = scratch.path() / "whisper-output.json";
  if (!file_exists(output)) output = scratch.path() / "input.wav.json";
  if (!file_exists(output)) {
    return Error("Whisper 未生成转写结果（期望 input.wav.json），音频可能没有可识别的语音");
  }
  std::ifstream in(output, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A stream failure other than reaching end of file is reported with the current errno text.
  if (!in && !in.eof()) {
    return Error("无法读取 Whisper 输出（" + path_to_text(output) + "）：" +
                 os_error_text(std::error_code(errno, std::generic_category())));
  }
  Result<Json> read = parse_json(text.str());
  if (!read.ok()) return Error(read.error());
  Json parsed = std::move(read).value();
  // Normalised segments that come back empty are treated as silence and reported as an error
  // rather than as empty text.
  std::vector<Json> segments = normalize_whisper_output(parsed);
  if (segments.empty()) return Error("Whisper 未识别到语音，请确认音频不是静音");
  const Json* detected = nullptr;
  // The detected language is only logged; when the JSON lacks "/result/language" the lookup
  // throws, and the log shows "?".
  try {
    detected = &parsed.at(Json::json_pointer("/result/language"));
  } catch (const Json::exception&) {
  }
  logging::log_info(
      kSttLogTarget,
      "[stt] whisper 输出：" + std::to_string(segments.size()) + " 段，检测语言 " +
          (detected && detected->is_string() ? detected->get<std::string>() : std::string("?")));
  bool clustered = false;
  // Availability is asked again here. If it is now false, the segments fall back to single-speaker
  // labelling instead of failing. Only one of the two labelling paths ever runs.
  if (settings->campp_diarization) {
    KAVRO_ASSIGN_OR_RETURN(bool available, voiceprint_backend_available(ctx.app));
    if (available) {
      // The original audio: its time line is the segments' own.
      KAVRO_RETURN_IF_ERROR(assign_campp_speakers(ctx.app, ScriptEmbeddingExtractor(ctx),
                                                  request.audio_path, segments,
                                                  request.expected_speakers));
      clustered = true;
    }
  }
  if (!clustered) label_single_speaker(segments);
  SttOutput result;
  // The text is joined before the segments are moved into the result, since the moved-from vector
  // can no longer be joined.
  result.text = join_segment_texts(segments);
  result.segments = std::move(segments);
  return result;
}

std::vector<std::string> vibevoice_command_args(const std::string& encoder, const std::string& lm,
                                                const std::string& threads,
                                                const std::string& hotwords) {
  // Fixed decoding flags: at most 16384 tokens, greedy decoding and no token streaming. Hotwords
  // go after --context only when non-empty.
  std::vector<std::string> args = {
      "--vae-model", encoder,        "--lm-model", lm,         "-t",
      threads,       "--max-tokens", "16384",      "--greedy", "--no-token-stream"};
  if (!hotwords.empty()) {
    args.push_back("--context");
    args.push_back(hotwords);
  }
  return args;
}

bool vibevoice_help_ok(const std::string& help_text) {
  if (trim_text(help_text).empty()) return true;
  if (help_text.find("--audio") == std::string::npos) return true;
  return help_text.find("token-stream") != std::string::npos ||
         help_text.find("---READY---") != std::string::npos;
}

std::optional<Status> vibevoice_run_failure(const Result<ProcessOutput>& run,
                                            const std::string& program) {
  if (!run.ok()) {
    if (run.status().code() == StatusCode::kCancelled) return run.status();
    // The runner's messages are told apart by fixed prefixes. "cannot start <program>: " becomes a
    // start error. "cannot wait for <program>: " is cut down to the system's text. Any other
    // message is passed on whole after "VibeVoice 运行失败：".
    const std::string started_not = "cannot start " + program + ": ";
    if (run.error().rfind(started_not, 0) == 0) {
      return Error("无法启动 VibeVoice：" + start_error_text(run.error(), program));
    }
    // The system's text of the failed wait, without the runner's words.
    const std::string waited_not = "cannot wait for " + program + ": ";
    std::string cause = run.error();
    if (cause.rfind(waited_not, 0) == 0) cause.erase(0, waited_not.size());
    return Error("VibeVoice 运行失败：" + cause);
  }
  // The path could not be written to its standard input.
  if (run->stdin_error) return Error(*run->stdin_error);
  if (!run->status.success()) {
    return Error("VibeVoice 转写失败：" + sidecar_failure_reason(run->stderr_text));
  }
  return std::nullopt;
}

Result<SttOutput> VibeVoiceAdapter::transcribe(const SttContext& ctx,
                                               const SttRequest& request) const {
  const fs::path encoder = request.model_dir / "vibeasr-vae-encoder-i8_s.gguf";
  const fs::path lm = request.model_dir / "vibeasr-lm-i2_s-embed-q6_k.gguf";
  // Both model files are checked before the sidecar is looked up, and the first missing one is
  // named.
  for (const fs::path& f : {encoder, lm}) {
    if (!file_exists(f)) return Error("VibeVoice 模型缺失：" + path_to_text(f));
  }
  KAVRO_ASSIGN_OR_RETURN(fs::path sidecar, sidecar_path(ctx.app, "vibeasr"));
  // The help run only screens out a mismatched component. A cancelled help run stops here, but a
  // help run that fails in any other way is ignored and transcription goes on.
  ProcessOptions help;
  help.argv = {path_to_text(sidecar), "--help"};
  Result<ProcessOutput> help_out = run_tracked(ctx.children.get(), help);
  if (!help_out.ok() && help_out.status().code() == StatusCode::kCancelled) {
    return help_out.status();
  }
  if (help_out.ok() &&
      !vibevoice_help_ok(utf8_lossy(help_out->stdout_text) + utf8_lossy(help_out->stderr_text))) {
    return Error(
        "离线转写组件与当前引擎不匹配（VibeVoice 组件为单文件模式）。请在设置中删除并重新下载该模型"
        "以更新组件，或改用 Whisper 引擎。");
  }
  KAVRO_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::create());
  const fs::path wav = scratch.path() / "input.wav";
  // VibeVoice gets a 24 kHz conversion, unlike Whisper's 16 kHz.
  KAVRO_RETURN_IF_ERROR(convert_to_wav_sr(ctx, request.audio_path, path_to_text(wav), 24000));
  ProcessOptions p;
  p.argv.push_back(path_to_text(sidecar));
  for (std::string& a : vibevoice_command_args(path_to_text(encoder), path_to_text(lm),
                                               sidecar_threads(), request.hotwords)) {
    p.argv.push_back(std::move(a));
  }
  // The one path, then the end of its input.
  p.stdin_bytes = path_to_text(wav) + "\n";
  Result<ProcessOutput> out = run_tracked(ctx.children.get(), p);
  // `out` is dereferenced below only after this check, because vibevoice_run_failure returns none
  // only for a run that is ok and exited successfully.
  if (std::optional<Status> failed = vibevoice_run_failure(out, p.argv[0])) return *failed;
  std::optional<SttOutput> result = vibevoice_output(out->stdout_text);
  // An unparsable or empty stdout yields no result and is reported as silence.
  if (!result) return Error("VibeVoice 未识别到语音，请确认音频不是静音");
  return std::move(*result);
}

}  // namespace kavro::stt
