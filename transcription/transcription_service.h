// transcription/transcription_service.h
// The local-transcription service the composition root owns: the job
// registry, the clock, the live-session folder removal (handed in by the
// root, as live sessions own those folders) and the network region. It
// implements the three job commands (transcribe and wait, start in the
// background, retry whole or per track) and the record removal. Thread-safe:
// commands come from any thread, jobs run on their own threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "transcription/job_context.h"
#include "transcription/job_registry.h"
#include "transcription/record_queries.h"

namespace kavro::transcription {

// Called once with the job's answer, on the job's thread.
using JobDoneFn = std::function<void(Result<Json>)>;

class TranscriptionService {
 public:
  // `remove_session` deletes a saved live session's folder by id;
  // `net_region` answers "cn" or "global". Both may be called from any thread.
  TranscriptionService(const Clock& clock, RemoveSessionFn remove_session,
                       std::function<std::string()> net_region);
  TranscriptionService(const TranscriptionService&) = delete;
  TranscriptionService& operator=(const TranscriptionService&) = delete;

  // The context of a job for these folders and this event sink.
  JobContext context(const AppPaths& app, EmitFn emit) const;

  // `local_transcription_transcribe`: queues a record and runs its job;
  // `done` gets the record after the job or the job's error.
  void transcribe(const JobContext& ctx, std::string_view audio_path, const Json& options,
                  JobDoneFn done);
  // `local_transcription_start`: queues and starts; answers the queued record.
  Result<Json> start(const JobContext& ctx, std::string_view audio_path, const Json& options);
  // `local_transcription_retry`: whole record, or one track when
  // options.track is "mic" or "system".
  void retry(const JobContext& ctx, const std::string& id, const Json& options, JobDoneFn done);
  // `local_transcription_delete`.
  Status remove(const AppPaths& app, std::string_view id) const;

  JobRegistry& jobs() { return jobs_; }
  // Stops the engines and joins the jobs; called once as the program ends.
  void shutdown() { jobs_.shutdown(); }

 private:
  Result<Json> queue(const JobContext& ctx, std::string_view audio_path, const Json& options);

  const Clock& clock_;
  RemoveSessionFn remove_session_;
  std::function<std::string()> net_region_;
  JobRegistry jobs_;
};

}  // namespace kavro::transcription
