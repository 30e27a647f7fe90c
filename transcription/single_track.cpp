// transcription/single_track.cpp
#include "transcription/single_track.h"

#include "base/json.h"
#include "models/engine_config.h"
#include "models/hotwords.h"
#include "models/model_status.h"
#include "store/record_store.h"
#include "transcription/engines/engine_choice.h"
#include "transcription/engines/engine_table.h"
#include "transcription/engines/sidecar_support.h"
#include "transcription/transcription_record.h"

namespace kavro::transcription {
// A missing or null providerConfig is resolved from the record's language. A stored one that does
// not decode fails with kMissingEngineConfig rather than falling back. The engine and model ids
// come from engine_entry.
Result<TrackEngine> track_engine(const JobContext& ctx, const Json& record) {
  const Json* stored = json_member(record, "providerConfig");
  models::ProviderConfig config;
  bool resolved_here = false;
  if (stored == nullptr || stored->is_null()) {
    // Live-session and editor records carry no engine settings: use the ones
    // configured for the record's language, or an installed model when that
    // one is not (nothing is stored).
    std::optional<std::string> language;
    if (const Json* l = json_member(record, "language"); l != nullptr && l->is_string()) {
      language = l->get<std::string>();
    }
    // Dereferences ctx.clock, which JobContext leaves null by default, so it must be set.
    config = stt::configured_engine(ctx.stt, *ctx.clock, language);
    resolved_here = true;
  } else {
    Result<models::ProviderConfig> decoded = models::provider_config_from_json(*stored);
    if (!decoded.ok()) return Error(kMissingEngineConfig);
    config = *decoded;
  }
  const stt::EngineEntry entry = stt::engine_entry(config);
  TrackEngine engine{config, entry.engine_id, entry.model_id};
  // A live record's `modelId` names its live provider, not a batch model.
  if (const Json* m = json_member(record, "modelId");
      !resolved_here && m != nullptr && m->is_string()) {
    engine.model_id = m->get<std::string>();
  }
  return engine;
}

Result<TrackPlan> plan_single_track(const JobContext& ctx, const Json& record,
                                    const std::string& audio_path) {
  const AppPaths& app = ctx.stt.app;
  KAVRO_ASSIGN_OR_RETURN(TrackEngine engine, track_engine(ctx, record));
  const models::ProviderConfig& config = engine.config;
  TrackPlan plan{.request = {}, .engine_id = engine.engine_id, .model_id = engine.model_id};
  // Installation is checked before any folder or hotword lookup. Qwen3 gets its own message;
  // others read, for example, "STT 模型未安装：whisper/small-q5_1".
  if (!models::model_is_installed(app, ctx.stt.sources, plan.engine_id, plan.model_id)) {
    if (plan.engine_id == "qwen3") return Error("Qwen3-ASR 模型未安装，请先在设置中下载");
    return Error("STT 模型未安装：" + plan.engine_id + "/" + plan.model_id);
  }
  KAVRO_ASSIGN_OR_RETURN(std::filesystem::path dir,
                         models::engine_model_dir(app, plan.engine_id, plan.model_id));
  KAVRO_ASSIGN_OR_RETURN(plan.terms,
                         models::active_hotword_terms(app, config.hotword_package_id()));
  std::string hotwords;
  // Only enabled == false skips a term (a missing or non-boolean enabled counts as on), and
  // non-string terms are skipped. For example A, B (disabled) and C give "A C". plan.terms keeps
  // every term for the later replacement.
  for (const Json& term : plan.terms) {
    const Json* enabled = json_member(term, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    const Json* t = json_member(term, "term");
    if (t == nullptr || !t->is_string()) continue;
    if (!hotwords.empty()) hotwords += ' ';
    hotwords += t->get<std::string>();
  }
  stt::SttRequest& r = plan.request;
  r.expected_speakers = stt::expected_speakers_of(config);
  r.provider = config;
  r.audio_path = audio_path;
  r.model_dir = dir;
  r.hotwords = hotwords;
  if (const Json* p = json_member(record, "priorContext"); p != nullptr && p->is_string()) {
    r.prior_context = p->get<std::string>();
  }
  // The language is trimmed; a blank one leaves r.language unset.
  if (const Json* l = json_member(record, "language"); l != nullptr && l->is_string()) {
    std::string t = stt::trim_text(l->get<std::string>());
    if (!t.empty()) r.language = t;
  }
  return plan;
}

// The adapter comes from the planned provider. Hotword replacement runs on the full text and on
// each object segment's text, and non-object segments are left as they are. A naming error fails
// the whole track. The duration is probed last, from the same audio path.
Result<TrackOutcome> transcribe_single_track(const JobContext& ctx, const Json& record,
                                             const std::string& audio_path) {
  KAVRO_ASSIGN_OR_RETURN(TrackPlan plan, plan_single_track(ctx, record, audio_path));
  const stt::EngineEntry entry = stt::engine_entry(plan.request.provider);
  KAVRO_ASSIGN_OR_RETURN(stt::SttOutput output, entry.adapter.transcribe(ctx.stt, plan.request));
  TrackOutcome outcome;
  const Json text(output.text);
  outcome.text = models::apply_hotwords(store::value_text(&text), plan.terms);
  for (Json& seg : output.segments) {
    if (seg.is_object()) {
      const Json* t = json_member(seg, "text");
      seg["text"] = models::apply_hotwords(store::value_text(t), plan.terms);
    }
  }
  // The engine's order, as its text has it.
  outcome.segments = std::move(output.segments);
  // Speakers whose voice matches a stored voiceprint get its name.
  if (ctx.name_speakers) KAVRO_RETURN_IF_ERROR(ctx.name_speakers(audio_path, outcome.segments));
  outcome.duration_ms = stt::probe_audio_duration_ms(ctx.stt, audio_path);
  return outcome;
}

}  // namespace kavro::transcription
