// transcription/engines/engine_choice.cpp
#include "transcription/engines/engine_choice.h"

#include "base/json.h"
#include "models/model_catalogue.h"
#include "models/model_status.h"
#include "transcription/engines/engine_table.h"

namespace kavro::stt {
namespace {

// The settings for one catalogue row, keeping what the configured settings
// say beyond the model; none when the row is not what they would name.
std::optional<models::ProviderConfig> settings_for(const models::SttModelEntry& row,
                                                   const models::ProviderConfig& configured) {
  // A round trip through JSON copies every configured field; then only provider and model are
  // replaced by the row's. Which of the other fields survive (hotword package, expected speakers,
  // diarization) is whatever provider_config_from_json keeps for the new variant.
  Json json = Json::parse(models::provider_config_to_json(configured).dump());
  json["provider"] = row.engine;
  json["model"] = row.id;
  Result<models::ProviderConfig> config = models::provider_config_from_json(json);
  if (!config.ok()) return std::nullopt;
  // The parsed settings must map back to this exact row. Funasr settings always report
  // "funasr-paraformer", for example, so a funasr row with any other id is rejected.
  const EngineEntry entry = engine_entry(*config);
  if (entry.engine_id != row.engine || entry.model_id != row.id) return std::nullopt;
  return *config;
}

}  // namespace

models::ProviderConfig installed_engine(const SttContext& ctx,
                                        const models::ProviderConfig& configured) {
  const EngineEntry wanted = engine_entry(configured);
  // The fast path: the configured model itself is installed, so nothing else is tried.
  if (models::model_is_installed(ctx.app, ctx.sources, wanted.engine_id, wanted.model_id)) {
    return configured;
  }
  std::optional<models::ProviderConfig> other_engine;
  for (const models::SttModelEntry& row : models::stt_model_catalogue(ctx.sources)) {
    // Sherpa rows and engines that cannot run on this machine never stand in. In the test, an
    // installed qwen3 model is skipped this way.
    if (row.engine == "sherpa" || !models::engine_availability(row.engine).available) continue;
    // Once another engine's candidate is held, only rows of the configured engine can still beat
    // it, so rows of further engines are skipped and the first one found stays.
    if (other_engine && row.engine != wanted.engine_id) continue;
    if (!models::model_is_installed(ctx.app, ctx.sources, row.engine, row.id)) continue;
    std::optional<models::ProviderConfig> config = settings_for(row, configured);
    if (!config) continue;
    // A usable row of the configured engine wins at once, even over another engine's row found
    // earlier.
    if (row.engine == wanted.engine_id) return *config;
    other_engine = std::move(config);
  }
  // If no installed row fits, the configured settings run as they are.
  return other_engine.value_or(configured);
}

models::ProviderConfig configured_engine(const SttContext& ctx, const Clock& clock,
                                         const std::optional<std::string>& language) {
  return installed_engine(ctx, models::resolve_provider(ctx.app, clock, language, std::nullopt));
}

}  // namespace kavro::stt
