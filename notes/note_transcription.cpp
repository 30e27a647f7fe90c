// notes/note_transcription.cpp
#include "notes/note_transcription.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/path_text.h"
#include "models/engine_config.h"
#include "models/hotwords.h"
#include "models/model_status.h"
#include "notes/cloud/local_changes.h"
#include "notes/note_record.h"
#include "store/record_store.h"
#include "store/vault_mirror.h"
#include "store/vault_mirror_markdown.h"
#include "transcription/engines/engine_table.h"
#include "transcription/engines/sidecar_support.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;

constexpr char kPending[] = "pending";

// The `file` of the note's `audio` object, when it is a string.
std::optional<std::string> clip_file(const Json& note) {
  const Json* audio = json_member(note, "audio");
  const Json* file = audio ? json_member(*audio, "file") : nullptr;
  if (file == nullptr || !file->is_string()) return std::nullopt;
  return file->get<std::string>();
}

// What one transcription ends with, as written into the note.
struct Outcome {
  std::string status;                // "completed", "unavailable" or "failed"
  std::optional<std::string> error;  // null on success
  std::optional<std::string> text;   // written only on success
};

// Writes the outcome into the note as stored now, unless the note is gone,
// holds another clip or is no longer pending. Answers the updated note.
Result<Json> apply_outcome(const AppPaths& app, const Clock& clock, const std::string& id,
                           const std::string& clip, const Outcome& outcome) {
  // The check, the write and the queued change under the sync gate, in one
  // commit: a pass cannot put its copy in between, nor a crash split them.
  KAVRO_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> gate, cloud::lock_note_changes(app));
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> current, store::get_store_value(app, kNotesStore, id));
  if (!current || clip_file(*current).value_or("") != clip) {
    return FailedPrecondition(kTranscriptDiscardedMessage);
  }
  const Json* status = json_member(*current, "transcriptStatus");
  if (status == nullptr || !status->is_string() ||
      status->get_ref<const std::string&>() != kPending) {
    return FailedPrecondition(kTranscriptDiscardedMessage);
  }
  Json patch = Json::object();
  patch["transcriptStatus"] = outcome.status;
  patch["transcriptError"] = outcome.error ? Json(*outcome.error) : Json(nullptr);
  if (outcome.text) patch["transcript"] = *outcome.text;
  patch["updatedAt"] = store::now(clock);
  Json updated = *current;
  for (const auto& [key, value] : patch.items()) updated[key] = value;
  // The transcript is a local change like any edit: without this the next
  // sync would put the cached copy (without it) back over the note.
  KAVRO_ASSIGN_OR_RETURN(Json saved, cloud::store_note_change(app, clock, updated));
  gate.unlock();
  (void)vault::sync_journal(app, saved, clock);  // logged; the transcript is stored
  return saved;
}

// A failed run marks the note (when it still may be) and answers its own
// message, whatever the marking gave.
Status fail(const AppPaths& app, const Clock& clock, const std::string& id, const std::string& clip,
            const Status& failure) {
  (void)apply_outcome(app, clock, id, clip, Outcome{"failed", failure.message(), std::nullopt});
  return failure;
}

}  // namespace

Result<Json> inspiration_transcribe(const stt::SttContext& ctx, const Clock& clock,
                                    std::string_view id) {
  const AppPaths& app = ctx.app;
  // The id names the media folder: refuse one that does not name a folder of
  // its own before anything is read or changed.
  KAVRO_ASSIGN_OR_RETURN(const std::string folder, checked_folder_name(id));
  KAVRO_ASSIGN_OR_RETURN(std::optional<Json> note, store::get_store_value(app, kNotesStore, id));
  if (!note) return NotFound("Inspiration not found");
  const std::optional<std::string> file = clip_file(*note);
  if (!file) return FailedPrecondition("Inspiration has no audio");
  // The name comes from the record (possibly from another device): it must
  // name a file of the media folder, not a path out of it.
  if (!vault::is_safe_attachment_name(*file)) return InvalidArgument("Invalid audio file name");
  KAVRO_ASSIGN_OR_RETURN(const fs::path media, inspiration_dir(app, folder));
  const fs::path audio = media / *file;
  std::error_code ec;
  (void)fs::status(audio, ec);
  if (ec) return NotFound("灵感音频文件不存在");
  if (!note->is_object()) return FailedPrecondition("Stored record must be an object");

  (*note)["transcriptStatus"] = kPending;
  (*note)["updatedAt"] = store::now(clock);
  KAVRO_ASSIGN_OR_RETURN(const Json stored, store::save_store_value(app, kNotesStore, *note));
  (void)vault::sync_journal(app, stored, clock);  // logged; the run goes on
  return transcribe_inspiration(ctx, clock, stored, path_to_text(audio));
}

Result<Json> transcribe_inspiration(const stt::SttContext& ctx, const Clock& clock,
                                    const Json& note, const std::string& audio_path) {
  const AppPaths& app = ctx.app;
  const Json* id_value = json_member(note, "id");
  if (id_value == nullptr || !id_value->is_string())
    return InvalidArgument("Record id is required");
  const std::string id = id_value->get<std::string>();
  const std::string clip = clip_file(note).value_or("");

  // The default settings only: a note's language does not pick the engine,
  // and no other installed model stands in for the default's (the note is
  // "unavailable" then; only where no default is saved does the page make
  // an installed model the default first).
  const models::ProviderConfig config =
      models::resolve_provider(app, clock, std::nullopt, std::nullopt);
  const stt::EngineEntry entry = stt::engine_entry(config);
  if (!models::model_is_installed(app, ctx.sources, entry.engine_id, entry.model_id)) {
    return apply_outcome(app, clock, id, clip,
                         Outcome{"unavailable", kModelMissingMessage, std::nullopt});
  }
  Result<fs::path> model_dir = models::engine_model_dir(app, entry.engine_id, entry.model_id);
  if (!model_dir.ok()) return fail(app, clock, id, clip, model_dir.status());
  Result<std::vector<Json>> terms = models::active_hotword_terms(app, config.hotword_package_id());
  if (!terms.ok()) return fail(app, clock, id, clip, terms.status());

  stt::SttRequest request;
  request.expected_speakers = stt::expected_speakers_of(config);
  request.provider = config;
  request.audio_path = utf8_lossy(audio_path);
  request.model_dir = *model_dir;
  for (const Json& term : *terms) {
    const Json* enabled = json_member(term, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    const Json* t = json_member(term, "term");
    if (t == nullptr || !t->is_string()) continue;
    if (!request.hotwords.empty()) request.hotwords += ' ';
    request.hotwords += t->get<std::string>();
  }
  if (const Json* l = json_member(note, "language"); l != nullptr && l->is_string()) {
    std::string language = stt::trim_text(l->get_ref<const std::string&>());
    if (!language.empty()) request.language = std::move(language);
  }

  Result<stt::SttOutput> output = entry.adapter.transcribe(ctx, request);
  if (!output.ok()) return fail(app, clock, id, clip, output.status());
  // The engine's own line breaks and blanks stay; only hotwords are replaced.
  std::string text = models::apply_hotwords(std::move(output->text), *terms);
  return apply_outcome(app, clock, id, clip, Outcome{"completed", std::nullopt, std::move(text)});
}

}  // namespace kavro::notes
