// transcription/engines/engine_table.cpp
#include "transcription/engines/engine_table.h"

#include "transcription/engines/python_adapters.h"
#include "transcription/engines/sidecar_adapters.h"

namespace kavro::stt {
namespace {

// One const instance per adapter, living for the whole program, so the adapter references that
// EngineEntry hands out never dangle.
const FunasrAdapter kFunasr;
const WhisperAdapter kWhisper;
const VibeVoiceAdapter kVibeVoice;
const MlxAdapter kMlx;
const Qwen3Adapter kQwen3;
const MossAdapter kMoss;
const WhisperXAdapter kWhisperX;

// Merges the lambdas below into one visitor whose call operator is overloaded on every variant
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// The deduction guide lets Overloaded{...} be written without template arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

EngineEntry engine_entry(const models::ProviderConfig& config) {
  // std::visit calls the lambda for the variant's active alternative. Each alternative needs a
  // matching lambda here, or the call does not compile.
  return std::visit(
      Overloaded{
          [](const models::FunasrProviderConfig&) {
            // Funasr ignores any model in its settings; its model id is fixed.
            return EngineEntry{"funasr", "funasr-paraformer", kFunasr};
          },
          [](const models::WhisperProviderConfig& c) {
            // Whisper's model comes from its settings, turned into the catalogue id by
            // whisper_model_name.
            return EngineEntry{"whisper", std::string(models::whisper_model_name(c.model)),
                               kWhisper};
          },
          [](const models::VibeVoiceProviderConfig&) {
            return EngineEntry{"vibeasr", "vibeasr-bitnet-1.5b", kVibeVoice};
          },
          [](const models::MlxProviderConfig&) {
            return EngineEntry{"mlx", "whisper-large-v3-turbo", kMlx};
          },
          [](const models::Qwen3ProviderConfig& c) {
            // Qwen3 and moss fall back to a fixed id when their settings name no model.
            return EngineEntry{"qwen3", c.model.value_or("qwen3-asr-1.7b-8bit"), kQwen3};
          },
          [](const models::MossProviderConfig& c) {
            return EngineEntry{"moss", c.model.value_or("moss-transcribe-8bit"), kMoss};
          },
          [](const models::WhisperXProviderConfig&) {
            return EngineEntry{"whisperx", "whisperx-latest", kWhisperX};
          },
      },
      config.value());
}

// Only the funasr, whisper and whisperx variants carry an expected speaker count; every other
// variant yields none.
std::optional<uint64_t> expected_speakers_of(const models::ProviderConfig& config) {
  if (auto* f = std::get_if<models::FunasrProviderConfig>(&config.value())) {
    return f->expected_speakers;
  }
  if (auto* w = std::get_if<models::WhisperProviderConfig>(&config.value())) {
    return w->expected_speakers;
  }
  if (auto* x = std::get_if<models::WhisperXProviderConfig>(&config.value())) {
    return x->expected_speakers;
  }
  return std::nullopt;
}

}  // namespace kavro::stt
