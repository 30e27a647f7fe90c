// transcription/engines/sidecar_adapters.h
// The two engines that run as native sidecars of the offline runtime:
// `whisper` (reads a 16 kHz WAV, writes a JSON file) and `vibeasr`
// (VibeVoice: takes the 24 kHz WAV path on standard input, prints text).
// Each call converts the audio into its own ScratchDir, runs the sidecar
// once, waits for it and normalises its output; whisper's speaker separation
// clusters CAM++ voice embeddings of the original audio. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

inline constexpr char kDiarizationModelMissing[] =
    "声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型";

// "auto", or one of zh en ja de ko ru es fr pt it pl tr nl fa from a language
// such as "zh-CN" or "pt_BR".
std::string whisper_language_arg(const std::optional<std::string>& language);

// -m <model> -f <wav> -oj -of <base> -l <lang> -t <threads> [--prompt <p>].
std::vector<std::string> whisper_command_args(const std::string& model_path,
                                              const std::string& wav_path,
                                              const std::string& output_base,
                                              const std::string& language,
                                              const std::string& threads,
                                              const std::optional<std::string>& prompt);

// The prompt: the trimmed prior context, a blank, the hotwords; none when empty.
std::optional<std::string> whisper_prompt(const SttRequest& request);

// VibeVoice's arguments after its model files and thread count.
std::vector<std::string> vibevoice_command_args(const std::string& encoder, const std::string& lm,
                                                const std::string& threads,
                                                const std::string& hotwords);

// False for the older single-file VibeVoice component, judged by its help text.
bool vibevoice_help_ok(const std::string& help_text);

// The failure of one VibeVoice run of `program`, in the order the adapter
// meets them: the run itself ("无法启动 VibeVoice：…" when it could not start,
// "VibeVoice 运行失败：…" when the wait failed, each with the system's text),
// the path it was given on its standard input (the system's text alone), then
// its exit ("VibeVoice 转写失败：" and the reason from its standard error).
// None when the run succeeded; a cancelled run keeps its own status.
std::optional<Status> vibevoice_run_failure(const Result<ProcessOutput>& run,
                                            const std::string& program);

class WhisperAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "whisper"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

class VibeVoiceAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "vibeasr"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

}  // namespace kavro::stt
