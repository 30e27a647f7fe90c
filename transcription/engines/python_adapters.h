// transcription/engines/python_adapters.h
// The five engines that run as Python bridge scripts in their own virtual
// environments: FunASR (answers on standard output), MLX Whisper, Qwen3-ASR,
// MOSS and WhisperX (each writes a JSON file named by --output inside the
// call's own ScratchDir, so concurrent runs never share or reuse a result).
// Stateless; each call blocks until its interpreter has ended.
#pragma once

#include <string>
#include <vector>

#include "transcription/engines/batch_adapter.h"

namespace kavro::stt {

// The script's arguments after the interpreter (script first).
std::vector<std::string> funasr_command_args(const std::string& script, const SttRequest& request);
std::vector<std::string> mlx_command_args(const std::string& script, const SttRequest& request,
                                          const std::string& output);
std::vector<std::string> qwen3_command_args(const std::string& script, const SttRequest& request,
                                            const std::string& region, const std::string& output);
std::vector<std::string> moss_command_args(const std::string& script, const SttRequest& request,
                                           const std::string& region, const std::string& output);
std::vector<std::string> whisperx_command_args(const std::string& script, const SttRequest& request,
                                               const std::string& region,
                                               const std::string& output);

// The model repository the Qwen3 script loads for a `model` setting.
std::string qwen3_repository(const std::optional<std::string>& model);

class FunasrAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "funasr"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

class MlxAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "mlx"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

class Qwen3Adapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "qwen3"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

class MossAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "moss"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

class WhisperXAdapter final : public BatchSttAdapter {
 public:
  std::string_view engine() const override { return "whisperx"; }
  Result<SttOutput> transcribe(const SttContext& ctx, const SttRequest& request) const override;
};

}  // namespace kavro::stt
