// audio/audio_editor_jobs.h
// The audio editor's job frame: one job at a time, numbered, cancellable, with
// progress events "audio-editor-progress" ({jobId, phase, detail}); running
// ffmpeg and watching it; measuring durations with ffprobe; the status and
// tool-lookup answers. The operations themselves are in audio_editor_ops.h.
//
// Threading: run_job blocks its caller until the job has ended (run it from the
// blocking pool); every other member answers at once and may be called from
// any thread while a job runs. The job's tool is owned by the job's thread;
// cancel() signals it through its pidfd handle (child_mu_), which can never
// reach a process that is already reaped.
//
//   AudioEditor editor(clock);  // one per program, owned by its services
//   Result<Json> record = editor.run_job(app, emit, "", false, [&](const JobContext& job) {
//     KAVRO_RETURN_IF_ERROR(editor.run_ffmpeg(job, args, partial_path(out)));
//     return EditOutput{out, editor.probe_duration_ms(job.app, partial_path(out))};
//   });
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_paths.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::audio_editor {

inline constexpr char kProgressEvent[] = "audio-editor-progress";

inline constexpr char kBusyMessage[] = "已有音频处理任务在进行中";
// The run's message (and the detail of the closing event) for a cancelled job,
// and the command's answer for it.
inline constexpr char kCancelledDetail[] = "cancelled";
inline constexpr char kCancelledMessage[] = "已取消";
inline constexpr char kStartFailedPrefix[] = "无法启动 FFmpeg：";

// Sends one event to every window; failures of the sink are ignored.
using EmitFn = std::function<void(std::string_view event, const OrderedJson& payload)>;
// Downloads and installs the offline runtime (which holds ffmpeg); blocks.
using RuntimeInstaller = std::function<Status()>;
// Finds a companion program by name (stt::sidecar_path in the program).
using ToolLocator =
    std::function<Result<std::filesystem::path>(const AppPaths& app, std::string_view name)>;

// What an operation's body hands back: the output file's name and its
// duration. The tool wrote the file at partial_path(path) (editor_outputs.h);
// filing the record gives it its name.
struct EditOutput {
  std::filesystem::path path;
  std::optional<std::uint64_t> duration_ms;
};

// The running job, as its body sees it.
struct JobContext {
  const AppPaths& app;
  const EmitFn& emit;
  std::uint32_t job_id;
};

class AudioEditor {
 public:
  struct Options {
    ToolLocator locate;  // stt::sidecar_path when empty
  };

  // `clock` stamps the records and outlives the editor.
  explicit AudioEditor(const Clock& clock, Options options = {});
  AudioEditor(const AudioEditor&) = delete;
  AudioEditor& operator=(const AudioEditor&) = delete;

  using Body = std::function<Result<EditOutput>(const JobContext& job)>;

  // Refuses at once with kBusyMessage (no event, no job id) while a job runs.
  // Otherwise takes the next job id (the first is 1), sends "processing", runs
  // `body`, files its output (overwrite_record for `record_id` when
  // `overwrite`, else register_export) and sends "done" or "error" with the
  // message; then the editor is idle again and the record or the message is
  // returned ("cancelled" becomes kCancelledMessage). An overwrite of a
  // live-session record is refused before the body runs. A body that throws
  // ends the job with the exception's text and no closing event.
  Result<Json> run_job(const AppPaths& app, const EmitFn& emit, std::string_view record_id,
                       bool overwrite, const Body& body);

  // Runs ffmpeg (found by the locator; stdin the null device, stdout the
  // program's, stderr kept as a tail) with exactly `args`, sending
  // "processing" at each poll (every 200 ms) while it runs. Fails with the
  // lookup's message, kStartFailedPrefix + the system's text, the tool's
  // failure message (tool_failure_message) when it ends unsuccessfully (also
  // from the cancel's SIGTERM), or kCancelledDetail when a poll finds it still
  // running after a cancel (it is killed with SIGKILL). On failure `output` is
  // deleted.
  Status run_ffmpeg(const JobContext& job, const std::vector<std::string>& args,
                    const std::filesystem::path& output);

  // The duration ffprobe reports for `file`; none when the probe is missing,
  // cannot run, or prints no number.
  std::optional<std::uint64_t> probe_duration_ms(const AppPaths& app,
                                                 const std::filesystem::path& file) const;

  // `audio_editor_cancel`: when a job runs, marks it cancelled and sends
  // SIGTERM to its running tool (a failure is logged as the warning "failed to
  // kill ffmpeg pid <pid>", target kavro_desk::audio_editor). Always answers null.
  Json cancel();

  // `audio_editor_status`: {"ffmpegAvailable": whether ffmpeg is found}.
  Json status(const AppPaths& app) const;

  // `audio_editor_ensure_runtime`: {"ffmpegAvailable": true} when ffmpeg is
  // found. Otherwise `install` runs (its failure is the answer) and the
  // answer says whether ffmpeg is found afterwards; without an installer the
  // answer is the lookup's message. Never touches the running job.
  Result<Json> ensure_runtime(const AppPaths& app, const RuntimeInstaller& install = {}) const;

  bool busy() const { return running_.load(); }

 private:
  struct RunningTool {
    pid_t pid;
    ProcessHandle handle;
  };

  Result<std::filesystem::path> locate(const AppPaths& app, std::string_view name) const;
  Result<Json> run_steps(const JobContext& job, std::string_view record_id, bool overwrite,
                         const Body& body);
  Status watch(const JobContext& job, ChildProcess& child);

  const Options options_;
  const Clock& clock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint32_t> job_id_{0};
  std::mutex child_mu_;
  std::optional<RunningTool> child_;  // guarded by child_mu_; set while the tool runs
};

// Sends one "audio-editor-progress" event; a throwing or empty sink is ignored.
void send_progress(const EmitFn& emit, std::uint32_t job_id, std::string_view phase,
                   const std::optional<std::string>& detail);

}  // namespace kavro::audio_editor
