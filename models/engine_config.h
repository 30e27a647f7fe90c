// models/engine_config.h
// The offline engines' configuration: `ProviderConfig` (one engine and its
// options, a tagged union of seven variants) and `TranscribeConfig` (a default
// and one configuration per language), their JSON form, the choice of a
// configuration for a job, and the settings file
// <app data>/local-stt-config/config.json. Values are plain copies; the file
// functions hold no state and are safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(TranscribeConfig config, transcribe_config_from_json(json));
//   ProviderConfig chosen = resolve_provider(app, "zh", std::nullopt);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::models {

enum class WhisperModel { kSmallQ5_1, kMediumQ5_0, kLargeV3TurboQ5_0 };

// "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0".
std::string_view whisper_model_name(WhisperModel model);

struct FunasrProviderConfig {
  std::optional<uint64_t> expected_speakers;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const FunasrProviderConfig&, const FunasrProviderConfig&) = default;
};
struct WhisperProviderConfig {
  WhisperModel model = WhisperModel::kLargeV3TurboQ5_0;
  bool campp_diarization = false;
  std::optional<uint64_t> expected_speakers;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const WhisperProviderConfig&, const WhisperProviderConfig&) = default;
};
struct VibeVoiceProviderConfig {
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const VibeVoiceProviderConfig&, const VibeVoiceProviderConfig&) = default;
};
struct MlxProviderConfig {
  std::optional<std::string> model;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const MlxProviderConfig&, const MlxProviderConfig&) = default;
};
struct Qwen3ProviderConfig {
  std::optional<std::string> model;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const Qwen3ProviderConfig&, const Qwen3ProviderConfig&) = default;
};
struct MossProviderConfig {
  std::optional<std::string> model;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const MossProviderConfig&, const MossProviderConfig&) = default;
};
struct WhisperXProviderConfig {
  std::optional<uint64_t> expected_speakers;
  std::optional<std::string> hotword_package_id;
  friend bool operator==(const WhisperXProviderConfig&, const WhisperXProviderConfig&) = default;
};

// One engine with its options. In JSON one object whose `provider` names the
// variant ("funasr", "whisper", "vibeasr", "mlx", "qwen3", "moss",
// "whisperx", in this order) beside the variant's snake_case fields.
class ProviderConfig {
 public:
  using Variant = std::variant<FunasrProviderConfig, WhisperProviderConfig, VibeVoiceProviderConfig,
                               MlxProviderConfig, Qwen3ProviderConfig, MossProviderConfig,
                               WhisperXProviderConfig>;

  ProviderConfig() : value_(WhisperProviderConfig{}) {}
  // From one of the seven variant records.
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, ProviderConfig> && std::is_constructible_v<Variant, T>)
      ProviderConfig(T value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  // The `provider` word of the variant.
  std::string_view provider() const;
  const std::optional<std::string>& hotword_package_id() const;
  // Replaces the hotword package of whichever variant this is; absent clears.
  void set_hotword_package_id(std::optional<std::string> id);

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;

 private:
  Variant value_;
};

// A default for every language without its own entry, and the entries by
// language (compared byte for byte).
struct TranscribeConfig {
  std::optional<ProviderConfig> default_config;  // JSON "default"
  std::map<std::string, ProviderConfig> per_language;

  // The configuration for a job: `explicit_config` when given; else the
  // entry of exactly `language`; else the default; else the fallback. The
  // Qwen3 engine needs Apple silicon, so on Linux the fallback is Whisper
  // large-v3-turbo-q5_0 without CAM++ diarization.
  ProviderConfig resolve(const std::optional<std::string>& language,
                         const std::optional<ProviderConfig>& explicit_config) const;
  friend bool operator==(const TranscribeConfig&, const TranscribeConfig&) = default;
};

// JSON. Reading ignores keys the variant lacks and refuses a missing or
// unknown `provider` ("missing field `provider`", "unknown variant `x`,
// expected one of `funasr`, ..."), wrong types, and a Whisper model outside
// the three. Writing puts `provider` first, then the fields in declaration
// order, leaving unset optional fields out.
Result<ProviderConfig> provider_config_from_json(const Json& json);
OrderedJson provider_config_to_json(const ProviderConfig& config);
Result<TranscribeConfig> transcribe_config_from_json(const Json& json);
// {"default"?: ..., "per_language": {...}}.
OrderedJson transcribe_config_to_json(const TranscribeConfig& config);

// <app data>/local-stt-config/config.json; creates the folder.
Result<std::filesystem::path> stt_config_path(const AppPaths& app);

// The settings file: a missing file reads as empty. A file that is not a
// TranscribeConfig (torn, garbage, a bad entry) is moved aside to
// "config.json.corrupt-<local %Y%m%d-%H%M%S>", logged, and read as empty, so
// the next save cannot silently replace what the user had. Other read
// failures are the system's text.
// `clock` names the moved file.
Result<TranscribeConfig> load_transcribe_config(const AppPaths& app, const Clock& clock);

// load_transcribe_config (empty on any failure), then resolve.
ProviderConfig resolve_provider(const AppPaths& app, const Clock& clock,
                                const std::optional<std::string>& language,
                                const std::optional<ProviderConfig>& explicit_config);

// Writes the file crash-safely (pretty JSON, two-space indentation) and
// answers the configuration written.
Result<TranscribeConfig> local_stt_config_save(const AppPaths& app, const TranscribeConfig& config);

}  // namespace kavro::models
