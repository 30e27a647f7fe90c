// models/model_download.cpp
#include "models/model_download.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/thread_name.h"
#include "models/file_transfer.h"
#include "models/model_catalogue.h"
#include "models/model_status.h"
#include "models/published_digest.h"
#include "models/python_envs.h"
#include "models/runtime_archive.h"
#include "models/script_runners.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "store/storage.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// Added on top of every space requirement before comparing with the free space.
constexpr uint64_t kRuntimeReserve = 671088640;  // 640 MiB
constexpr uint64_t kMiB = 1048576;

// These engines have no files in the catalogue; their bridge scripts fetch them. Every other
// engine takes the file path through pending_targets and download_files.
bool is_python_engine(std::string_view e) {
  return e == "mlx" || e == "moss" || e == "qwen3" || e == "whisperx" || e == "funasr";
}

// One call's identity for its events.
struct Job {
  // Held by reference, so a Job must not outlive the services it was built from.
  const DownloadServices& services;
  std::string provider;
  std::string model_id;

  void send(uint64_t received, uint64_t total, std::optional<uint64_t> percent,
            std::string phase) const {
    emit_download_progress(services,
                           {provider, model_id, received, total, percent, std::move(phase)});
  }
  // Sends the "error" event and answers the failure.
  Status fail(Status status) const {
    // The error event carries zero counts, no percent, and the failure's message.
    emit_download_progress(services,
                           {provider, model_id, 0, 0, std::nullopt, "error", status.message()});
    return status;
  }
};

// Skips targets whose final file already exists, so a rerun fetches only what is still missing.
std::vector<DownloadTarget> pending_targets(const SttModelEntry& entry, const fs::path& folder) {
  std::vector<DownloadTarget> out;
  for (DownloadTarget& t : model_download_targets(entry)) {
    if (!entry_exists(folder / t.file_name)) out.push_back(std::move(t));
  }
  return out;
}

Status ensure_disk_room(const DownloadServices& services, const SttModelEntry& entry) {
  uint64_t needed = 0;
  std::vector<DownloadTarget> targets = model_download_targets(entry);
  fs::path folder;
  // If the app data folder cannot be found, `folder` stays empty and every target counts as
  // missing.
  if (Result<fs::path> root = store::app_data_dir(services.app); root.ok()) {
    // funasr shares one folder for all its ids. Other engines get one folder per engine and id.
    folder = entry.engine == "funasr" ? *root / "local-asr-models" / "funasr"
                                      : *root / "local-asr-models" / entry.engine / entry.id;
  }
  if (targets.empty()) {
    // Python rows have no targets, so their approximate size is always required, even when the
    // model is already present.
    needed = entry.size_bytes;
  } else {
    for (const DownloadTarget& t : targets) {
      if (folder.empty() || !entry_exists(folder / t.file_name)) needed += t.size;
    }
  }
  if (needed == 0) return Status::Ok();
  fs::path measured = folder;
  // Free space is measured in the model folder when it exists, and otherwise in the app data
  // folder. Failing to find the app data folder is an error here.
  if (folder.empty() || !entry_exists(folder)) {
    KAVRO_ASSIGN_OR_RETURN(measured, store::app_data_dir(services.app));
  }
  std::optional<uint64_t> free = storage::free_bytes(measured);
  // If the free space cannot be measured, the download is not blocked.
  if (!free) return Status::Ok();
  if (*free >= needed + kRuntimeReserve) return Status::Ok();
  // Example: whisper small needs 190085487 + 671088640 = 861174127 bytes, which is reported as 821
  // MB.
  return FailedPrecondition("磁盘空间不足：需要约 " +
                            std::to_string((needed + kRuntimeReserve) / kMiB) +
                            " MB（含离线转写组件），剩余 " + std::to_string(*free / kMiB) +
                            " MB。请清理后重试，或改用更小的模型。");
}

// Downloads the pending targets (digests and sizes resolved) of a file
// model into `folder`.
Status download_files(const Job& job, const SttModelEntry& entry, const fs::path& folder,
                      const std::vector<DownloadTarget>& pending) {
  const DownloadServices& services = job.services;
  // A row with no targets at all is an error. That is different from an empty `pending`, which
  // means every file is already installed and counts as success.
  if (model_download_targets(entry).empty()) {
    return job.fail(Error("模型 " + entry.id + " 没有可下载的文件"));
  }
  if (pending.empty()) return Status::Ok();
  // Uses "global" when no region callback is set.
  const std::string region = services.region ? services.region() : std::string("global");
  job.send(0, 0, std::nullopt, "preparing");
  uint64_t total = 0;
  // The total counts only the pending files, so progress measures what remains to fetch.
  for (const DownloadTarget& t : pending) total += t.size;
  job.send(0, total, progress_percent(0, total, 100), "downloading");
  uint64_t done = 0;
  for (const DownloadTarget& t : pending) {
    const fs::path final_path = folder / t.file_name;
    const fs::path part = folder / (t.file_name + ".part");
    std::vector<std::string> candidates =
        model_download_candidates(services.sources, t.url, region);
    // Carries the bytes finished before this file and the overall total, so progress continues
    // across files.
    TransferJob transfer{job.provider, job.model_id, "downloading", done, total};
    bool arrived = false;
    std::string failure = "模型下载失败";
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string& url = candidates[i];
      // Every source writes to the same ".part" path. It is removed after a failure so the next
      // source starts from an empty file.
      Status attempt = download_attempt(services, transfer, url, part);
      if (attempt.ok()) {
        arrived = true;
        break;
      }
      remove_quietly(part);
      // The last source's failure is the answer, logged once when the
      // download ends. A single source's answer is "模型下载失败" alone: its
      // address and cause are told here.
      if (i + 1 < candidates.size()) {
        logging::log_warn(kSttLogTarget, "[stt] " + source_failure(url, attempt.message()));
      } else if (candidates.size() == 1) {
        logging::log_warn(kSttLogTarget,
                          "[stt] model download from " + url + " failed: " + attempt.message());
      } else {
        failure = all_sources_failed(url, attempt.message());
      }
    }
    // With a single source the answer is the bare default message. With several sources it is
    // all_sources_failed built from the last source.
    if (!arrived) return job.fail(Unavailable(failure));
    // Progress advances by the size from the catalogue, not by the bytes actually received.
    done += t.size;
    job.send(done, total, progress_percent(done, total, 100), "verifying");
    // The ".part" file becomes `final_path` only through verify_and_install with the resolved
    // digest. A failure stops the loop, and files installed earlier stay installed.
    Status installed = verify_and_install(part, final_path, t.sha256);
    if (!installed.ok()) return job.fail(installed);
  }
  return Status::Ok();
}

Status download_python_model(const Job& job, const SttModelEntry& entry) {
  const DownloadServices& services = job.services;
  const AppPaths& app = services.app;
  // Sends "downloading" with no counts before any folder or environment setup, because the watcher
  // only starts later.
  job.send(0, 0, std::nullopt, "downloading");
  fs::path folder;
  if (entry.engine == "funasr") {
    KAVRO_ASSIGN_OR_RETURN(folder, model_dir(app));
  } else {
    KAVRO_ASSIGN_OR_RETURN(folder, engine_model_dir(app, entry.engine, entry.id));
  }
  const std::string dir = path_to_text(folder);
  const std::string region = services.region ? services.region() : std::string("global");
  std::function<Result<std::string>()> runner;
  if (entry.engine == "funasr") {
    KAVRO_ASSIGN_OR_RETURN(std::string script, script_path(app));
    // `app` is captured by reference. This works because the runner is called inside
    // run_python_model_download_with_progress, before this function returns.
    runner = [&app, script, dir, folder] {
      return run_funasr(app, {script, "--download-models", "--model-dir", dir}, folder);
    };
  } else {
    std::string python;
    std::vector<std::string> args;
    if (entry.engine == "whisperx") {
      // WhisperX runs on the offline runtime's programs as well.
      Status runtime = ensure_runtime_available(services, job.provider, job.model_id);
      if (!runtime.ok()) return job.fail(runtime);
      KAVRO_ASSIGN_OR_RETURN(python, ensure_whisperx_venv(app));
      KAVRO_ASSIGN_OR_RETURN(std::string script, whisperx_script_path(app));
      args = {script,        "--download-models",
              "--model-dir", dir,
              "--model",     "Systran/faster-whisper-large-v3",
              "--region",    region};
    } else {
      KAVRO_ASSIGN_OR_RETURN(python, ensure_mlx_venv(app));
      if (entry.engine == "mlx") {
        KAVRO_ASSIGN_OR_RETURN(std::string script, mlx_script_path(app));
        args = {script, "--download-models", "--model-dir", dir};
      } else if (entry.engine == "moss") {
        KAVRO_RETURN_IF_ERROR(ensure_moss_packages(app, python));
        KAVRO_ASSIGN_OR_RETURN(std::string script, moss_script_path(app));
        args = {script,        "--download-models",
                "--model-dir", dir,
                "--model",     "kavro-ai/moss-transcribe-diarize-mlx-8bit",
                "--region",    region};
      } else {
        KAVRO_RETURN_IF_ERROR(ensure_qwen3_asr_package(app, python));
        KAVRO_ASSIGN_OR_RETURN(std::string script, qwen3_script_path(app));
        // The 0.6b id picks the 4-bit repository; every other qwen3 id gets the 1.7B one.
        const char* repo = entry.id == "qwen3-asr-0.6b-4bit" ? "mlx-community/Qwen3-ASR-0.6B-4bit"
                                                             : "mlx-community/Qwen3-ASR-1.7B-8bit";
        args = {script, "--download-models", "--model-dir", dir, "--model",
                repo,   "--region",          region};
      }
    }
    runner = [python, args, folder] { return run_python_with_model_cache(python, args, folder); };
  }
  // The row's approximate size is the expected total that the watcher's percent is measured
  // against.
  Result<std::string> ran = run_python_model_download_with_progress(
      services, job.provider, job.model_id, folder, entry.size_bytes, runner);
  // Failures from the script go out as an error event. Earlier KAVRO_ASSIGN_OR_RETURN failures in
  // this function return without one.
  if (!ran.ok()) return job.fail(ran.status());
  return Status::Ok();
}

// The order is: look up the row, check the engine, find pending files, resolve digests, check disk
// space, prepare the environment or runtime, download, then send "done". Digests and space are
// settled before any environment is built or any byte is fetched.
Status download_work(const Job& job) {
  const DownloadServices& services = job.services;
  KAVRO_ASSIGN_OR_RETURN(SttModelEntry entry,
                         stt_model_entry(services.sources, job.provider, job.model_id));
  // A failed lookup or an unavailable engine returns without an error event.
  if (EngineAvailability can = engine_availability(entry.engine); !can.available) {
    return FailedPrecondition(can.reason);
  }
  fs::path folder;
  std::vector<DownloadTarget> pending;
  if (!is_python_engine(entry.engine)) {
    Result<fs::path> made = engine_model_dir(services.app, entry.engine, entry.id);
    if (!made.ok()) return job.fail(made.status());
    folder = *made;
    // Pending files are chosen before partial leftovers are removed, so a file that was installed
    // completely is left alone.
    for (const DownloadTarget& t : pending_targets(entry, folder)) {
      // Under the gate no other download writes here: what a killed run left
      // behind goes before the new transfer.
      remove_partial_files(folder, t.file_name);
      pending.push_back(t);
    }
    if (!pending.empty()) {
      // Nothing unverified is ever installed: every file needs its digest
      // (configured, or published by its source) before it is fetched.
      const std::string region = services.region ? services.region() : std::string("global");
      for (DownloadTarget& t : pending) {
        Result<DownloadTarget> resolved = resolve_download_digest(
            services, t, model_digest_key(entry.engine, entry.id, t.file_name), region);
        if (!resolved.ok()) return job.fail(resolved.status());
        t = std::move(resolved).value();
      }
    }
  }
  // Also applies to Python models, using their approximate size.
  if (Status room = ensure_disk_room(services, entry); !room.ok()) return job.fail(room);
  if (is_python_engine(entry.engine)) {
    KAVRO_RETURN_IF_ERROR(download_python_model(job, entry));
  } else {
    // sherpa needs its Python environment; whisper and vibeasr need the offline runtime.
    if (entry.engine == "sherpa") {
      Result<std::string> python = ensure_sherpa_venv(services.app);
      if (!python.ok()) return job.fail(python.status());
    } else {
      Status runtime = ensure_runtime_available(services, job.provider, job.model_id);
      if (!runtime.ok()) return job.fail(runtime);
    }
    KAVRO_RETURN_IF_ERROR(download_files(job, entry, folder, pending));
  }
  // "done" is sent only after every step has succeeded.
  job.send(0, 0, std::nullopt, "done");
  return Status::Ok();
}

}  // namespace

Result<std::string> run_python_model_download_with_progress(
    const DownloadServices& services, std::string_view provider, std::string_view model_id,
    const fs::path& folder, uint64_t expected, const std::function<Result<std::string>()>& runner) {
  std::mutex mu;  // guards finished
  std::condition_variable cv;
  bool finished = false;
  // Captures locals by reference; the join before returning keeps them alive for as long as the
  // watcher runs.
  std::thread watcher = start_named_thread("model-progress", [&] {
    std::unique_lock lock(mu);
    while (!finished) {
      // Measures the folder without holding the lock, so a slow directory walk never delays the
      // runner's thread when it sets `finished`.
      lock.unlock();
      uint64_t size = directory_size(folder);
      emit_download_progress(
          services, {std::string(provider), std::string(model_id), size, expected,
                     progress_percent(std::min(size, expected), expected, 99), "downloading"});
      lock.lock();
      // The predicate wakes the watcher as soon as `finished` is set, so the join does not wait
      // out a whole interval.
      cv.wait_for(lock, services.watch_interval, [&] { return finished; });
    }
  });
  Result<std::string> result = runner();
  {
    std::lock_guard lock(mu);
    // `finished` is set under the lock before notify_all, so the watcher cannot miss the wake-up
    // between its check and its wait.
    finished = true;
  }
  cv.notify_all();
  watcher.join();
  return result;
}

size_t remove_stale_partial_downloads(const AppPaths& app, const ModelSources& sources,
                                      ModelDownloadGate& gate) {
  // If a download holds the gate, the whole cleanup is skipped and 0 is returned.
  GateHold hold(gate);
  if (!hold.held()) return 0;
  Result<fs::path> data = store::app_data_dir(app);
  if (!data.ok()) return 0;
  size_t removed = 0;
  for (const SttModelEntry& entry : stt_model_catalogue(sources)) {
    if (is_python_engine(entry.engine)) continue;
    const fs::path folder = *data / "local-asr-models" / entry.engine / entry.id;
    // Folders that do not exist are skipped, so no folder is created.
    if (!entry_exists(folder)) continue;
    for (const DownloadTarget& t : model_download_targets(entry)) {
      removed += remove_partial_files(folder, t.file_name);
    }
  }
  // Adds the count of partial files removed from the runtime's downloads.
  return removed + remove_stale_runtime_partials(app);
}

Result<OrderedJson> local_stt_download_model(const DownloadServices& services,
                                             ModelDownloadGate& gate, std::string_view provider,
                                             std::string_view model_id) {
  // The gate is held for the whole download, including building the status list.
  GateHold hold(gate);
  if (!hold.held()) return FailedPrecondition(kDownloadBusy);
  Job job{services, std::string(provider), std::string(model_id)};
  Status done = download_work(job);
  if (!done.ok()) {
    // Logged once here, at the end, for every failure, including those that sent no error event.
    logging::log_error(kSttLogTarget, "[stt] model download " + job.provider + "/" + job.model_id +
                                          " failed: " + done.message());
    return done;
  }
  // On success the answer is a freshly built status list.
  return model_status_list(services.app, services.sources);
}

}  // namespace kavro::models
