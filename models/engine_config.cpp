// models/engine_config.cpp
#include "models/engine_config.h"

#include <array>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "store/set_aside.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 7> kProviders = {"funasr", "whisper", "vibeasr", "mlx",
                                                        "qwen3",  "moss",    "whisperx"};
constexpr std::array<std::string_view, 3> kWhisperModels = {"small-q5_1", "medium-q5_0",
                                                            "large-v3-turbo-q5_0"};

template <size_t N>
Status unknown_variant(const std::string& value, const std::array<std::string_view, N>& names) {
  std::string text = "unknown variant `" + value + "`, expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return InvalidArgument(text);
}

// An optional field: absent or null is none.
Status read_opt_u64(const Json& object, const char* key, std::optional<uint64_t>& out) {
  const Json* m = json_member(object, key);
  if (m == nullptr || m->is_null()) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(uint64_t value, decode_u64(*m));
  out = value;
  return Status::Ok();
}

Status read_opt_string(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* m = json_member(object, key);
  if (m == nullptr || m->is_null()) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(std::string value, decode_string(*m));
  out = std::move(value);
  return Status::Ok();
}

Status read_whisper_model(const Json& object, WhisperModel& out) {
  const Json* m = json_member(object, "model");
  if (m == nullptr) return Status::Ok();  // default stays
  if (!m->is_string()) return json_type_error(*m, "variant identifier");
  const std::string& text = m->get_ref<const std::string&>();
  for (size_t i = 0; i < kWhisperModels.size(); ++i) {
    if (text == kWhisperModels[i]) {
      out = static_cast<WhisperModel>(i);
      return Status::Ok();
    }
  }
  return unknown_variant(text, kWhisperModels);
}

Status read_bool_or_default(const Json& object, const char* key, bool& out) {
  const Json* m = json_member(object, key);
  if (m == nullptr) return Status::Ok();
  KAVRO_ASSIGN_OR_RETURN(bool value, decode_bool(*m));
  out = value;
  return Status::Ok();
}

template <typename T>
void put_opt(OrderedJson& json, const char* key, const std::optional<T>& value) {
  if (value) json[key] = *value;
}

}  // namespace

std::string_view whisper_model_name(WhisperModel model) {
  return kWhisperModels[static_cast<size_t>(model)];
}

std::string_view ProviderConfig::provider() const { return kProviders[value_.index()]; }

const std::optional<std::string>& ProviderConfig::hotword_package_id() const {
  return std::visit(
      [](const auto& v) -> const std::optional<std::string>& { return v.hotword_package_id; },
      value_);
}

void ProviderConfig::set_hotword_package_id(std::optional<std::string> id) {
  std::visit([&id](auto& v) { v.hotword_package_id = std::move(id); }, value_);
}

ProviderConfig TranscribeConfig::resolve(
    const std::optional<std::string>& language,
    const std::optional<ProviderConfig>& explicit_config) const {
  if (explicit_config) return *explicit_config;
  if (language) {
    auto it = per_language.find(*language);
    if (it != per_language.end()) return it->second;
  }
  if (default_config) return *default_config;
  return ProviderConfig(WhisperProviderConfig{});
}

Result<ProviderConfig> provider_config_from_json(const Json& json) {
  if (!json.is_object()) return json_type_error(json, "internally tagged enum ProviderConfig");
  const Json* tag = json_member(json, "provider");
  if (tag == nullptr) return json_missing_field("provider");
  if (!tag->is_string()) return json_type_error(*tag, "variant identifier");
  const std::string& provider = tag->get_ref<const std::string&>();
  size_t index = kProviders.size();
  for (size_t i = 0; i < kProviders.size(); ++i) {
    if (provider == kProviders[i]) index = i;
  }
  switch (index) {
    case 0: {
      FunasrProviderConfig c;
      KAVRO_RETURN_IF_ERROR(read_opt_u64(json, "expected_speakers", c.expected_speakers));
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "hotword_package_id", c.hotword_package_id));
      return ProviderConfig(std::move(c));
    }
    case 1: {
      WhisperProviderConfig c;
      KAVRO_RETURN_IF_ERROR(read_whisper_model(json, c.model));
      KAVRO_RETURN_IF_ERROR(read_bool_or_default(json, "campp_diarization", c.campp_diarization));
      KAVRO_RETURN_IF_ERROR(read_opt_u64(json, "expected_speakers", c.expected_speakers));
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "hotword_package_id", c.hotword_package_id));
      return ProviderConfig(std::move(c));
    }
    case 2: {
      VibeVoiceProviderConfig c;
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "hotword_package_id", c.hotword_package_id));
      return ProviderConfig(std::move(c));
    }
    case 3:
    case 4:
    case 5: {
      std::optional<std::string> model;
      std::optional<std::string> hotwords;
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "model", model));
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "hotword_package_id", hotwords));
      if (index == 3)
        return ProviderConfig(MlxProviderConfig{std::move(model), std::move(hotwords)});
      if (index == 4)
        return ProviderConfig(Qwen3ProviderConfig{std::move(model), std::move(hotwords)});
      return ProviderConfig(MossProviderConfig{std::move(model), std::move(hotwords)});
    }
    case 6: {
      WhisperXProviderConfig c;
      KAVRO_RETURN_IF_ERROR(read_opt_u64(json, "expected_speakers", c.expected_speakers));
      KAVRO_RETURN_IF_ERROR(read_opt_string(json, "hotword_package_id", c.hotword_package_id));
      return ProviderConfig(std::move(c));
    }
    default:
      return unknown_variant(provider, kProviders);
  }
}

OrderedJson provider_config_to_json(const ProviderConfig& config) {
  OrderedJson json = OrderedJson::object();
  json["provider"] = std::string(config.provider());
  std::visit(
      [&json](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, WhisperProviderConfig>) {
          json["model"] = std::string(whisper_model_name(c.model));
          json["campp_diarization"] = c.campp_diarization;
        }
        if constexpr (std::is_same_v<T, MlxProviderConfig> ||
                      std::is_same_v<T, Qwen3ProviderConfig> ||
                      std::is_same_v<T, MossProviderConfig>) {
          put_opt(json, "model", c.model);
        }
        if constexpr (std::is_same_v<T, FunasrProviderConfig> ||
                      std::is_same_v<T, WhisperProviderConfig> ||
                      std::is_same_v<T, WhisperXProviderConfig>) {
          put_opt(json, "expected_speakers", c.expected_speakers);
        }
        put_opt(json, "hotword_package_id", c.hotword_package_id);
      },
      config.value());
  return json;
}

Result<TranscribeConfig> transcribe_config_from_json(const Json& json) {
  if (!json.is_object()) return json_type_error(json, "struct TranscribeConfig");
  TranscribeConfig config;
  if (const Json* d = json_member(json, "default"); d != nullptr && !d->is_null()) {
    KAVRO_ASSIGN_OR_RETURN(ProviderConfig value, provider_config_from_json(*d));
    config.default_config = std::move(value);
  }
  if (const Json* map = json_member(json, "per_language"); map != nullptr) {
    if (!map->is_object()) return json_type_error(*map, "a map");
    for (auto it = map->begin(); it != map->end(); ++it) {
      KAVRO_ASSIGN_OR_RETURN(ProviderConfig value, provider_config_from_json(it.value()));
      config.per_language.emplace(it.key(), std::move(value));
    }
  }
  return config;
}

OrderedJson transcribe_config_to_json(const TranscribeConfig& config) {
  OrderedJson json = OrderedJson::object();
  if (config.default_config) json["default"] = provider_config_to_json(*config.default_config);
  OrderedJson map = OrderedJson::object();
  for (const auto& [language, entry] : config.per_language) {
    map[language] = provider_config_to_json(entry);
  }
  json["per_language"] = std::move(map);
  return json;
}

Result<fs::path> stt_config_path(const AppPaths& app) {
  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(app));
  fs::path folder = data / "local-stt-config";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec);
  return folder / "config.json";
}

Result<TranscribeConfig> load_transcribe_config(const AppPaths& app, const Clock& clock) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, stt_config_path(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<std::string> text, read_whole_file(path));
  if (!text) return TranscribeConfig{};
  // Ill-formed UTF-8 is damage like any other: failing on it left every
  // engine command failing until the file was removed by hand.
  std::string reason = "stream did not contain valid UTF-8";
  if (is_valid_utf8(*text)) {
    Result<Json> json = parse_json(*text);
    if (!json.ok()) {
      reason = is_json_too_deep(json.status()) ? json.error() : "not JSON";
    } else {
      Result<TranscribeConfig> config = transcribe_config_from_json(*json);
      if (config.ok()) return config;
      reason = config.error();
    }
  }
  // Kept for the user instead of letting the next save overwrite it.
  store::set_aside_settings(path, "Engine settings", reason, clock);
  return TranscribeConfig{};
}

ProviderConfig resolve_provider(const AppPaths& app, const Clock& clock,
                                const std::optional<std::string>& language,
                                const std::optional<ProviderConfig>& explicit_config) {
  Result<TranscribeConfig> config = load_transcribe_config(app, clock);
  if (!config.ok()) return TranscribeConfig{}.resolve(language, explicit_config);
  return config->resolve(language, explicit_config);
}

Result<TranscribeConfig> local_stt_config_save(const AppPaths& app,
                                               const TranscribeConfig& config) {
  KAVRO_ASSIGN_OR_RETURN(fs::path path, stt_config_path(app));
  KAVRO_RETURN_IF_ERROR(atomic_write(path, transcribe_config_to_json(config).dump(2)));
  return config;
}

}  // namespace kavro::models
