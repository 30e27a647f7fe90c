// transcription/engines/python_adapters.cpp
#include "transcription/engines/python_adapters.h"

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "base/json_parse.h"
#include "base/path_text.h"
#include "models/python_envs.h"
#include "models/script_runners.h"
#include "transcription/engines/output_normalise.h"
#include "transcription/engines/scratch_dir.h"
#include "transcription/engines/sidecar_support.h"

namespace kavro::stt {
namespace fs = std::filesystem;
namespace {

// The runners' children go through the context's registry.
models::RunProcessFn tracked_runner(const SttContext& ctx) {
  // The lambda copies the raw registry pointer, so the registry owned by ctx.children must stay
  // alive while the returned runner is used.
  ChildRegistry* registry = ctx.children.get();
  return [registry](const ProcessOptions& options) { return run_tracked(registry, options); };
}

std::string region_of(const SttContext& ctx) {
  // Without a region callback the scripts are told "global".
  return ctx.net_region ? ctx.net_region() : std::string("global");
}

// The prior context trimmed, when present and not blank.
std::optional<std::string> trimmed_context(const SttRequest& request) {
  // A missing or all-blank prior context gives no flag at all, so the script never sees an empty
  // prompt.
  if (!request.prior_context) return std::nullopt;
  std::string t = trim_text(*request.prior_context);
  if (t.empty()) return std::nullopt;
  return t;
}

// kSingle relabels every segment as one speaker; kAsProduced keeps whatever speakers the script
// wrote.
enum class Speakers { kSingle, kAsProduced };

// Runs a JSON-file script, its output file "<engine>-output.json" in a
// scratch folder of its own, and reads that file. `args_for` gives the
// script's arguments for the output file's path.
Result<SttOutput> run_json_file_script(
    const SttContext& ctx, const std::string& python, const std::string& engine,
    const std::function<std::vector<std::string>(const std::string& output)>& args_for,
    const fs::path& model_dir, Speakers speakers) {
  // The scratch folder lives until this function returns, so the output file is removed right
  // after it is read, on failure paths too.
  KAVRO_ASSIGN_OR_RETURN(ScratchDir scratch, ScratchDir::create());
  const fs::path output = scratch.path() / (engine + "-output.json");
  // The script's printed output is discarded; only the file it wrote is read, and a failed run
  // returns its error before any read.
  KAVRO_ASSIGN_OR_RETURN(std::string ignored,
                         models::run_python_with_model_cache(python, args_for(path_to_text(output)),
                                                             model_dir, tracked_runner(ctx)));
  (void)ignored;
  // The script may exit without writing the file; the open failure then becomes an error built
  // from errno's message and number.
  std::ifstream in(output, std::ios::binary);
  if (!in) {
    const int err = errno;
    return Error(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")");
  }
  std::ostringstream text;
  text << in.rdbuf();
  // A parse failure passes the parser's own text through unchanged.
  Result<Json> read = parse_json(text.str());
  if (!read.ok()) return Error(read.error());
  Json parsed = std::move(read).value();
  std::vector<Json> segments = normalize_whisper_output(parsed);
  if (speakers == Speakers::kSingle) label_single_speaker(segments);
  SttOutput out;
  // The whole text is joined from the segments before they are moved into the output.
  out.text = join_segment_texts(segments);
  out.segments = std::move(segments);
  return out;
}

// Fails unless the request carries the engine's own provider settings.
template <typename Config>
Status expect_provider(const SttRequest& request, const char* wrong_config) {
  // The provider must be present; this only checks which settings type it holds.
  if (std::holds_alternative<Config>(request.provider.value())) return Status::Ok();
  return Error(wrong_config);
}

}  // namespace

// The order is the script, the audio path, then "--model-dir" and its path, followed by the
// optional flags; the hotwords go through untrimmed.
std::vector<std::string> funasr_command_args(const std::string& script, const SttRequest& request) {
  std::vector<std::string> args = {script, request.audio_path, "--model-dir",
                                   path_to_text(request.model_dir)};
  // A speaker count of zero or less is treated as unknown and omitted.
  if (request.expected_speakers && *request.expected_speakers > 0) {
    args.push_back("--expected-speakers");
    args.push_back(std::to_string(*request.expected_speakers));
  }
  if (!request.hotwords.empty()) {
    args.push_back("--hotword");
    args.push_back(request.hotwords);
  }
  if (auto c = trimmed_context(request)) {
    args.push_back("--prompt");
    args.push_back(*c);
  }
  return args;
}

// It takes the same flags as FunASR plus "--output", and passes no speaker count.
std::vector<std::string> mlx_command_args(const std::string& script, const SttRequest& request,
                                          const std::string& output) {
  std::vector<std::string> args = {script,        request.audio_path,
                                   "--model-dir", path_to_text(request.model_dir),
                                   "--output",    output};
  if (!request.hotwords.empty()) {
    args.push_back("--hotword");
    args.push_back(request.hotwords);
  }
  if (auto c = trimmed_context(request)) {
    args.push_back("--prompt");
    args.push_back(*c);
  }
  return args;
}

std::string qwen3_repository(const std::optional<std::string>& model) {
  // Only this exact setting picks the smaller repository; any other value, or none, gives the 1.7B
  // one.
  if (model && *model == "qwen3-asr-0.6b-4bit") return "mlx-community/Qwen3-ASR-0.6B-4bit";
  return "mlx-community/Qwen3-ASR-1.7B-8bit";
}

std::vector<std::string> qwen3_command_args(const std::string& script, const SttRequest& request,
                                            const std::string& region, const std::string& output) {
  // get_if yields null when the provider holds another engine's settings, and the default
  // repository is used then.
  const auto* q = std::get_if<models::Qwen3ProviderConfig>(&request.provider.value());
  std::vector<std::string> args = {script,        request.audio_path,
                                   "--model-dir", path_to_text(request.model_dir),
                                   "--model",     qwen3_repository(q ? q->model : std::nullopt),
                                   "--region",    region,
                                   "--output",    output};
  // Hotwords and prior context share one flag: " 会议 " and "项目" give "--context" "会议 项目"; when
  // either one is empty no blank is added.
  std::string context = trim_text(request.hotwords);
  if (auto c = trimmed_context(request)) {
    if (!context.empty()) context += ' ';
    context += *c;
  }
  if (!context.empty()) {
    args.push_back("--context");
    args.push_back(context);
  }
  return args;
}

namespace {
// MOSS and WhisperX differ only in the repository; they get the hotwords as "--context" and never
// the prior context.
std::vector<std::string> fixed_model_args(const std::string& script, const SttRequest& request,
                                          const char* repository, const std::string& region,
                                          const std::string& output) {
  std::vector<std::string> args = {script,        request.audio_path,
                                   "--model-dir", path_to_text(request.model_dir),
                                   "--model",     repository,
                                   "--region",    region,
                                   "--output",    output};
  // The emptiness test is made on the untrimmed hotwords, before trim_text runs.
  if (!request.hotwords.empty()) {
    args.push_back("--context");
    args.push_back(trim_text(request.hotwords));
  }
  return args;
}
}  // namespace

std::vector<std::string> moss_command_args(const std::string& script, const SttRequest& request,
                                           const std::string& region, const std::string& output) {
  return fixed_model_args(script, request, "kavro-ai/moss-transcribe-diarize-mlx-8bit", region,
                          output);
}

std::vector<std::string> whisperx_command_args(const std::string& script, const SttRequest& request,
                                               const std::string& region,
                                               const std::string& output) {
  return fixed_model_args(script, request, "Systran/faster-whisper-large-v3", region, output);
}

// FunASR answers on standard output, possibly after log lines, so the last JSON line of what it
// printed is parsed and normalised.
Result<SttOutput> FunasrAdapter::transcribe(const SttContext& ctx,
                                            const SttRequest& request) const {
  KAVRO_ASSIGN_OR_RETURN(std::string script, models::script_path(ctx.app));
  KAVRO_ASSIGN_OR_RETURN(std::string printed,
                         models::run_funasr(ctx.app, funasr_command_args(script, request),
                                            request.model_dir, tracked_runner(ctx)));
  KAVRO_ASSIGN_OR_RETURN(Json parsed, parse_funasr_json(printed));
  Json normal = normalize_funasr_output(parsed);
  SttOutput out;
  // A non-string text or a missing segment array leaves the output's defaults in place.
  if (normal["text"].is_string()) out.text = normal["text"].get<std::string>();
  if (normal["segments"].is_array()) {
    out.segments.assign(normal["segments"].begin(), normal["segments"].end());
  }
  return out;
}

Result<SttOutput> MlxAdapter::transcribe(const SttContext& ctx, const SttRequest& request) const {
  // The interpreter is prepared before the script path is looked up, so a failing setup returns
  // first.
  KAVRO_ASSIGN_OR_RETURN(std::string python, models::ensure_mlx_venv(ctx.app));
  KAVRO_ASSIGN_OR_RETURN(std::string script, models::mlx_script_path(ctx.app));
  return run_json_file_script(
      ctx, python, "mlx",
      [&](const std::string& output) { return mlx_command_args(script, request, output); },
      request.model_dir, Speakers::kSingle);
}

Result<SttOutput> Qwen3Adapter::transcribe(const SttContext& ctx, const SttRequest& request) const {
  // The settings type is checked first, so wrong settings fail before any environment work starts.
  KAVRO_RETURN_IF_ERROR(
      expect_provider<models::Qwen3ProviderConfig>(request, "Qwen3 适配器收到非 Qwen3 配置"));
  KAVRO_ASSIGN_OR_RETURN(std::string python, models::ensure_mlx_venv(ctx.app));
  // The package check needs the interpreter path, so it runs after the environment is ready.
  KAVRO_RETURN_IF_ERROR(models::ensure_qwen3_asr_package(ctx.app, python));
  KAVRO_ASSIGN_OR_RETURN(std::string script, models::qwen3_script_path(ctx.app));
  return run_json_file_script(
      ctx, python, "qwen3",
      [&](const std::string& output) {
        // The region is read each time the arguments are built, inside the script run; the
        // by-reference captures stay valid because run_json_file_script calls this before it
        // returns.
        return qwen3_command_args(script, request, region_of(ctx), output);
      },
      request.model_dir, Speakers::kSingle);
}

Result<SttOutput> MossAdapter::transcribe(const SttContext& ctx, const SttRequest& request) const {
  KAVRO_RETURN_IF_ERROR(
      expect_provider<models::MossProviderConfig>(request, "MOSS 适配器收到非 MOSS 配置"));
  KAVRO_ASSIGN_OR_RETURN(std::string python, models::ensure_mlx_venv(ctx.app));
  KAVRO_RETURN_IF_ERROR(models::ensure_moss_packages(ctx.app, python));
  KAVRO_ASSIGN_OR_RETURN(std::string script, models::moss_script_path(ctx.app));
  return run_json_file_script(
      ctx, python, "moss",
      [&](const std::string& output) {
        return moss_command_args(script, request, region_of(ctx), output);
      },
      request.model_dir, Speakers::kAsProduced);
}

Result<SttOutput> WhisperXAdapter::transcribe(const SttContext& ctx,
                                              const SttRequest& request) const {
  KAVRO_RETURN_IF_ERROR(expect_provider<models::WhisperXProviderConfig>(
      request, "WhisperX 适配器收到非 WhisperX 配置"));
  // WhisperX uses its own environment, not the MLX one the other file-writing engines share.
  KAVRO_ASSIGN_OR_RETURN(std::string python, models::ensure_whisperx_venv(ctx.app));
  KAVRO_ASSIGN_OR_RETURN(std::string script, models::whisperx_script_path(ctx.app));
  return run_json_file_script(
      ctx, python, "whisperx",
      [&](const std::string& output) {
        return whisperx_command_args(script, request, region_of(ctx), output);
      },
      request.model_dir, Speakers::kSingle);
}

}  // namespace kavro::stt
