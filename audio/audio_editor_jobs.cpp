// audio/audio_editor_jobs.cpp
#include "audio/audio_editor_jobs.h"

#include <signal.h>

#include <chrono>
#include <exception>

#include "audio/audio_editor_files.h"
#include "audio/audio_editor_text.h"
#include "base/log.h"
#include "base/process.h"
#include "store/stt_lookup.h"

namespace kavro::audio_editor {
namespace fs = std::filesystem;
namespace {

constexpr char kLogTarget[] = "kavro_desk::audio_editor";

constexpr std::chrono::milliseconds kPollInterval{200};
// The probe reads one file's header; a probe hanging on an odd file must not
// hold the job forever.
constexpr std::chrono::milliseconds kProbeTimeout{60'000};
// The captured error output is bounded; only its last lines are kept anyway.
constexpr size_t kStderrCapture = 1 << 20;

// The system's own text of a failed spawn, without the runner's prefix.
std::string start_failure_text(const Status& status, const std::string& program) {
  const std::string prefix = "cannot start " + program + ": ";
  const std::string& message = status.message();
  if (message.starts_with(prefix)) return message.substr(prefix.size());
  return message;
}

// The captured error output, without its first line when the capture may have
// dropped that line's beginning.
std::string_view complete_lines(const std::string& captured) {
  std::string_view text(captured);
  if (text.size() < kStderrCapture) return text;
  size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

}  // namespace

void send_progress(const EmitFn& emit, std::uint32_t job_id, std::string_view phase,
                   const std::optional<std::string>& detail) {
  if (!emit) return;
  OrderedJson payload = {{"jobId", job_id},
                         {"phase", std::string(phase)},
                         {"detail", detail ? OrderedJson(*detail) : OrderedJson(nullptr)}};
  try {
    emit(kProgressEvent, payload);
  } catch (...) {
    // A failure to send the event is ignored.
  }
}

AudioEditor::AudioEditor(const Clock& clock, Options options)
    : options_(std::move(options)), clock_(clock) {}

Result<fs::path> AudioEditor::locate(const AppPaths& app, std::string_view name) const {
  if (options_.locate) return options_.locate(app, name);
  return stt::sidecar_path(app, name);
}

Result<Json> AudioEditor::run_job(const AppPaths& app, const EmitFn& emit,
                                  std::string_view record_id, bool overwrite, const Body& body) {
  if (running_.exchange(true)) return FailedPrecondition(kBusyMessage);
  struct Idle {
    std::atomic<bool>& running;
    ~Idle() { running.store(false); }
  } idle{running_};
  cancelled_.store(false);
  const std::uint32_t job_id = job_id_.fetch_add(1) + 1;  // wraps to 0 after 4294967295
  JobContext job{app, emit, job_id};
  try {
    return run_steps(job, record_id, overwrite, body);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("the audio editor job ended unexpectedly");
  }
}

Result<Json> AudioEditor::run_steps(const JobContext& job, std::string_view record_id,
                                    bool overwrite, const Body& body) {
  send_progress(job.emit, job.job_id, "processing", std::nullopt);
  Result<Json> result = [&]() -> Result<Json> {
    // Refused before any work, so that no output is made for nothing.
    if (overwrite && is_live_record_id(record_id)) {
      return FailedPrecondition(kOverwriteLiveMessage);
    }
    KAVRO_ASSIGN_OR_RETURN(EditOutput output, body(job));
    if (overwrite) {
      return overwrite_record(job.app, record_id, output.path, output.duration_ms, clock_);
    }
    return register_export(job.app, output.path, output.duration_ms, clock_);
  }();
  if (result.ok()) {
    send_progress(job.emit, job.job_id, "done", std::nullopt);
    return result;
  }
  send_progress(job.emit, job.job_id, "error", result.error());
  if (result.error() == kCancelledDetail) return Cancelled(kCancelledMessage);
  return result;
}

Status AudioEditor::run_ffmpeg(const JobContext& job, const std::vector<std::string>& args,
                               const fs::path& output) {
  KAVRO_ASSIGN_OR_RETURN(fs::path tool, locate(job.app, "ffmpeg"));
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(tool.native());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // stdin stays the null device (no stdin_bytes).
  options.stdout_mode = Stdio::kInherit;
  options.stderr_mode = Stdio::kCapture;
  options.max_capture = kStderrCapture;
  Result<ChildProcess> spawned = ChildProcess::spawn(options);
  if (!spawned.ok()) {
    return Error(kStartFailedPrefix + start_failure_text(spawned.status(), tool.native()));
  }
  ChildProcess child = std::move(spawned).value();
  {
    std::lock_guard lock(child_mu_);
    child_ = RunningTool{child.pid(), child.handle()};
  }
  // The handle goes before the child object is destroyed, whichever way the
  // watch ends.
  struct Forget {
    AudioEditor& editor;
    ~Forget() {
      std::lock_guard lock(editor.child_mu_);
      editor.child_.reset();
    }
  };
  Status outcome = [&] {
    Forget forget{*this};
    return watch(job, child);
  }();
  if (!outcome.ok()) {
    std::error_code ec;
    fs::remove(output, ec);  // a missing file is fine
  }
  return outcome;
}

Status AudioEditor::watch(const JobContext& job, ChildProcess& child) {
  for (;;) {
    Result<std::optional<ExitStatus>> ended = child.wait_for(std::chrono::milliseconds(0));
    if (!ended.ok()) {
      (void)child.kill();
      return ended.status();
    }
    if (*ended) {
      if ((*ended)->success()) return Status::Ok();
      // Also a tool that the cancel's SIGTERM ended: its own failure text.
      StderrTail tail;
      tail.push(complete_lines(child.stderr_text()));
      return Error(tool_failure_message(tail.finish()));
    }
    if (cancelled_.load()) {
      (void)child.kill();
      (void)child.wait();
      return Cancelled(kCancelledDetail);
    }
    send_progress(job.emit, job.job_id, "processing", std::nullopt);
    // Returns early when the tool ends; a failure shows at the next poll.
    (void)child.wait_for(kPollInterval);
  }
}

std::optional<std::uint64_t> AudioEditor::probe_duration_ms(const AppPaths& app,
                                                            const fs::path& file) const {
  Result<fs::path> probe = locate(app, "ffprobe");
  if (!probe.ok()) return std::nullopt;
  ProcessOptions options;
  options.argv = {probe->native(),
                  "-v",
                  "error",
                  "-show_entries",
                  "format=duration",
                  "-of",
                  "default=noprint_wrappers=1:nokey=1",
                  file.native()};
  options.stdout_mode = Stdio::kCapture;
  options.stderr_mode = Stdio::kCapture;
  options.max_capture = 64 * 1024;
  options.timeout = kProbeTimeout;
  Result<ProcessOutput> out = run_process(options);
  if (!out.ok()) return std::nullopt;
  return duration_ms_from_probe(out->stdout_text);
}

Json AudioEditor::cancel() {
  if (!running_.load()) return nullptr;
  cancelled_.store(true);
  std::lock_guard lock(child_mu_);
  if (child_) {
    // SIGTERM, as `kill <pid>` sends it, but through the tool's pidfd: a pid
    // handed to `kill` after the runner reaped the tool could name another
    // process that took the number meanwhile.
    Status signalled = child_->handle.signal(SIGTERM);
    if (!signalled.ok()) {
      logging::log_warn(kLogTarget, "failed to kill ffmpeg pid " + std::to_string(child_->pid));
    }
  }
  return nullptr;
}

Json AudioEditor::status(const AppPaths& app) const {
  return Json{{"ffmpegAvailable", locate(app, "ffmpeg").ok()}};
}

Result<Json> AudioEditor::ensure_runtime(const AppPaths& app,
                                         const RuntimeInstaller& install) const {
  Result<fs::path> tool = locate(app, "ffmpeg");
  if (tool.ok()) return Json{{"ffmpegAvailable", true}};
  if (!install) return tool.status();
  KAVRO_RETURN_IF_ERROR(install());
  return Json{{"ffmpegAvailable", locate(app, "ffmpeg").ok()}};
}

}  // namespace kavro::audio_editor
