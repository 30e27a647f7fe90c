// models/runtime_archive.cpp
#include "models/runtime_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/hashing.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/process.h"
#include "base/uuid.h"
#include "models/file_transfer.h"
#include "models/model_sources.h"
#include "models/model_status.h"
#include "models/published_digest.h"
#include "models/stt_log_target.h"
#include "store/record_store.h"
#include "store/stt_lookup.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// Serialises every installation in the process: the partial file has one
// fixed name, and a second caller should find the runtime installed.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

std::string uuid_hex() {
  std::string id = new_uuid_v4();
  std::string out;
  for (char c : id) {
    if (c != '-') out += c;
  }
  return out;
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

constexpr char kUnsafeArchive[] =
    "离线转写组件包含不安全的条目（链接、设备或绝对路径），已拒绝安装";
constexpr size_t kListingCap = 4u << 20;

// Runs `tar <args> <archive>` and answers its standard output; an output at
// the capture limit counts as a failure (part of it would go unseen).
Result<std::string> tar_listing(const fs::path& archive, const char* args) {
  ProcessOptions tar;
  tar.argv = {"tar", args, path_to_text(archive)};
  tar.max_capture = kListingCap;
  Result<ProcessOutput> out = run_process(tar);
  if (!out.ok()) return Error("无法解压离线转写组件：" + out.error());
  if (!out->status.success() || out->stdout_text.size() >= kListingCap) {
    return Error("离线转写组件解压失败");
  }
  return std::move(out->stdout_text);
}

// Every member is a regular file or a folder with a relative name that stays
// inside the folder it is unpacked into: no link (symbolic or hard), device,
// FIFO, absolute name or ".." component.
Status check_members(const fs::path& archive) {
  KAVRO_ASSIGN_OR_RETURN(std::string verbose, tar_listing(archive, "-tvzf"));
  std::istringstream types(verbose);
  for (std::string line; std::getline(types, line);) {
    if (line.empty()) continue;
    if (line[0] != '-' && line[0] != 'd') return FailedPrecondition(kUnsafeArchive);
  }
  KAVRO_ASSIGN_OR_RETURN(std::string names, tar_listing(archive, "-tzf"));
  std::istringstream lines(names);
  for (std::string name; std::getline(lines, name);) {
    if (name.empty()) continue;
    if (name[0] == '/') return FailedPrecondition(kUnsafeArchive);
    for (const fs::path& part : fs::path(name)) {
      if (part == "..") return FailedPrecondition(kUnsafeArchive);
    }
  }
  return Status::Ok();
}

// After unpacking: nothing in the staging folder but folders and regular
// files, and every required program a non-empty regular file at its top.
// Links are never followed (lstat).
Status check_unpacked(const fs::path& staging) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return FailedPrecondition(kUnsafeArchive);
  }
  if (ec) return os_error(ec);
  for (const std::string& name : stt::required_runtime_names()) {
    struct stat st {};
    if (::lstat((staging / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      return FailedPrecondition("离线转写组件不完整（缺少必要程序）");
    }
  }
  return Status::Ok();
}

// The clear text for a runtime that cannot be installed here.
std::string runtime_missing_text(const std::vector<std::string>& missing) {
  for (const std::string& name : missing) {
    if (name == "whisper") return kWhisperCliMissing;
  }
  return kFfmpegMissing;
}

}  // namespace

std::string runtime_archive_name() {
  return std::string("kavro-stt-runtime-") + runtime_platform_dir() + ".tar.gz";
}

Status install_runtime_archive(const fs::path& archive, const fs::path& runtime_dir,
                               const std::string& expected_sha256) {
  KAVRO_ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(archive));
  if (expected_sha256.empty() || actual != expected_sha256) {
    return Corruption("离线转写组件校验失败：期望 " + expected_sha256 + "，实际 " + actual);
  }
  fs::path parent = runtime_dir.parent_path();
  if (parent.empty() || runtime_dir.filename().empty()) {
    return FailedPrecondition("无法确定运行时父目录");
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec);
  fs::path staging = parent / (".staging-" + uuid_hex());
  remove_tree_quietly(staging);
  fs::create_directory(staging, ec);
  if (ec) return os_error(ec);

  if (Status members = check_members(archive); !members.ok()) {
    remove_tree_quietly(staging);
    return members;
  }
  ProcessOptions tar;
  tar.argv = {"tar", "--no-same-owner", "-xzf", path_to_text(archive), "-C", path_to_text(staging)};
  tar.stdout_mode = Stdio::kNull;
  Result<ProcessOutput> out = run_process(tar);
  if (!out.ok()) {
    remove_tree_quietly(staging);
    return Error("无法解压离线转写组件：" + out.error());
  }
  if (!out->status.success()) {
    logging::log_warn(kSttLogTarget,
                      "[stt] tar " + out->status.describe() + ": " + stderr_tail(out->stderr_text));
    remove_tree_quietly(staging);
    return Error("离线转写组件解压失败");
  }
  if (Status unpacked = check_unpacked(staging); !unpacked.ok()) {
    remove_tree_quietly(staging);
    return unpacked;
  }
  for (const std::string& name : stt::required_runtime_names()) {
    // Regular files (checked above); the mode change never follows a link.
    // A failure leaves the mode as unpacked.
    ::fchmodat(AT_FDCWD, (staging / name).c_str(), 0755, AT_SYMLINK_NOFOLLOW);
  }
  if (fs::symlink_status(runtime_dir, ec).type() != fs::file_type::not_found) {
    fs::remove_all(runtime_dir, ec);
    if (ec) return os_error(ec);
  }
  if (std::rename(staging.c_str(), runtime_dir.c_str()) != 0) return os_error(errno);
  return Status::Ok();
}

size_t remove_stale_runtime_partials(const AppPaths& app) {
  std::unique_lock lock(install_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  Result<fs::path> data = store::app_data_dir(app);
  if (!data.ok()) return 0;
  return remove_partial_files(*data / "stt-runtimes" / "downloads", runtime_archive_name());
}

Status ensure_runtime_available(const DownloadServices& services, std::string_view provider,
                                std::string_view model_id) {
  const std::string version = stt::runtime_version_key();
  KAVRO_ASSIGN_OR_RETURN(fs::path runtime_dir, stt::runtime_dir(services.app, version));
  if (stt::runtime_is_complete(runtime_dir)) return Status::Ok();
  // The programs of this machine (whisper.cpp's whisper-cli, ffmpeg,
  // ffprobe on $PATH) are the runtime too.
  const std::vector<std::string> missing = missing_runtime_programs(services.app, provider);
  if (missing.empty()) return Status::Ok();
  std::lock_guard lock(install_mutex());
  if (stt::runtime_is_complete(runtime_dir)) return Status::Ok();  // another caller installed it

  KAVRO_ASSIGN_OR_RETURN(fs::path data, store::app_data_dir(services.app));
  fs::path downloads = data / "stt-runtimes" / "downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return os_error(ec);

  const std::string expected =
      services.sources.digest("runtime/" + version + "/" + runtime_platform_dir());
  // The archive is code: only a digest pinned for this version is trusted.
  // Without one there is nothing to download, only programs to install.
  if (expected.empty()) return FailedPrecondition(runtime_missing_text(missing));

  const std::string archive = runtime_archive_name();
  std::vector<std::string> sources = runtime_download_sources(services.sources, version, archive);
  const uint64_t total = resolve_content_length(services, sources);
  TransferJob job{std::string(provider), std::string(model_id), "runtime_downloading", 0, total};
  emit_download_progress(
      services, {job.provider, job.model_id, 0, total, progress_percent(0, total, 100), job.phase});
  const fs::path part = downloads / (archive + ".part");
  remove_partial_files(downloads, archive);  // a killed run's leftovers
  bool downloaded = false;
  std::string failure = "离线转写组件下载失败";
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& url = sources[i];
    Status attempt = download_attempt(services, job, url, part);
    if (attempt.ok()) {
      downloaded = true;
      break;
    }
    remove_quietly(part);
    // The answer names the last source and its cause; the others are told here, once.
    if (i + 1 < sources.size()) {
      logging::log_warn(kSttLogTarget, "[stt] offline runtime archive from " + url +
                                           " failed: " + attempt.message());
    } else {
      failure = all_sources_failed(url, attempt.message());
    }
  }
  if (!downloaded) return Unavailable(failure);

  emit_download_progress(services,
                         {job.provider, job.model_id, total, total, 100, "runtime_verifying"});
  Status installed = install_runtime_archive(part, runtime_dir, expected);
  remove_quietly(part);
  KAVRO_RETURN_IF_ERROR(installed);
  emit_download_progress(services, {job.provider, job.model_id, 0, 0, 100, "runtime_installing"});
  logging::log_info(kSttLogTarget, "[stt] offline runtime " + version + " installed in " +
                                       path_to_text(runtime_dir));
  return Status::Ok();
}

}  // namespace kavro::models
