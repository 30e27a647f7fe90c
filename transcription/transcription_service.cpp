// transcription/transcription_service.cpp
#include "transcription/transcription_service.h"

#include "models/model_sources.h"
#include "store/record_store.h"
#include "transcription/transcription_jobs.h"
#include "transcription/transcription_record.h"
#include "transcription/voiceprint_naming.h"

namespace kavro::transcription {
namespace {

// A job's work with its answer made even when it throws.
std::function<void()> guarded(std::function<Result<Json>()> work, JobDoneFn done) {
  // Delivers one Result to `done` when it is set: the work's own, or an Error carrying a thrown
  // std::exception's message. `done` may be null.
  return [work = std::move(work), done = std::move(done)] {
    Result<Json> result = Error("transcription job did not run");
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Error(std::string("transcription job failed: ") + e.what());
    }
    if (done) done(std::move(result));
  };
}

}  // namespace

TranscriptionService::TranscriptionService(const Clock& clock, RemoveSessionFn remove_session,
                                           std::function<std::string()> net_region)
    : clock_(clock),
      remove_session_(std::move(remove_session)),
      net_region_(std::move(net_region)) {}

// Each call builds a fresh context from model sources read from the environment, the job runner's
// children, and a speaker-naming hook. The hook captures its own copy of the stt settings, so it
// does not refer back to `ctx`.
JobContext TranscriptionService::context(const AppPaths& app, EmitFn emit) const {
  JobContext ctx;
  ctx.stt.app = app;
  ctx.stt.sources = models::ModelSources::from_environment();
  ctx.stt.net_region = net_region_;
  ctx.stt.children = jobs_.children();
  ctx.clock = &clock_;
  ctx.emit = std::move(emit);
  ctx.name_speakers = [stt = ctx.stt](const std::string& audio_path, std::vector<Json>& segments) {
    return apply_voiceprints(stt.app, stt::ScriptEmbeddingExtractor(stt), audio_path, segments);
  };
  return ctx;
}

Result<Json> TranscriptionService::queue(const JobContext& ctx, std::string_view audio_path,
                                         const Json& options) {
  // The record is built first and then saved; the saved value, not the built one, is what callers
  // receive.
  KAVRO_ASSIGN_OR_RETURN(Json record,
                         create_queued_record(ctx.stt.app, clock_, audio_path, options));
  KAVRO_ASSIGN_OR_RETURN(Json saved, store::save_store_value(ctx.stt.app, store::kRecordingStore, record));
  return saved;
}

void TranscriptionService::transcribe(const JobContext& ctx, std::string_view audio_path,
                                      const Json& options, JobDoneFn done) {
  Result<Json> record = queue(ctx, audio_path, options);
  // A failed queue reports through `done` at once and starts no job.
  if (!record.ok()) return done(record.status());
  Status started = jobs_.start(
      guarded([ctx, record = *record] { return transcribe_record(ctx, record); }, done));
  // If the job cannot start, `done` still receives the reason, and the record has already been
  // saved as queued.
  if (!started.ok()) done(started);
}

Result<Json> TranscriptionService::start(const JobContext& ctx, std::string_view audio_path,
                                         const Json& options) {
  KAVRO_ASSIGN_OR_RETURN(Json record, queue(ctx, audio_path, options));
  // Unlike transcribe, no completion callback is given: the caller gets the queued record at once,
  // and guarded drops the job's Result.
  KAVRO_RETURN_IF_ERROR(
      jobs_.start(guarded([ctx, record] { return transcribe_record(ctx, record); }, nullptr)));
  return record;
}

void TranscriptionService::retry(const JobContext& ctx, const std::string& id, const Json& options,
                                 JobDoneFn done) {
  // Options naming a track retry only that track's audio path, found by prepare_track_retry;
  // otherwise the whole record is prepared and transcribed again.
  if (std::optional<std::string> label = retry_track_label(options)) {
    Result<TrackRetry> prepared = prepare_track_retry(ctx, id, *label);
    if (!prepared.ok()) return done(prepared.status());
    Status started = jobs_.start(
        guarded([ctx, id, label = *label,
                 path = prepared->track.path] { return retry_track(ctx, id, label, path); },
                done));
    if (!started.ok()) done(started);
    return;
  }
  Result<Json> record = prepare_whole_retry(ctx, id);
  if (!record.ok()) return done(record.status());
  Status started = jobs_.start(
      guarded([ctx, record = *record] { return transcribe_record(ctx, record); }, done));
  if (!started.ok()) done(started);
}

Status TranscriptionService::remove(const AppPaths& app, std::string_view id) const {
  // Deletion is delegated with the stored session-removal callback.
  return delete_record(app, id, remove_session_);
}

}  // namespace kavro::transcription
