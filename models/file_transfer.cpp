// models/file_transfer.cpp
#include "models/file_transfer.h"

#include <cstdio>
#include <mutex>

#include "base/hashing.h"
#include "base/log.h"
#include "base/os_error.h"
#include "models/stt_log_target.h"

namespace kavro::models {
namespace fs = std::filesystem;
namespace {

// Request and body failures, meaning the transfer broke off, are retried. At the status stage only
// 5xx, 408 and 429 are retried; a missing head counts as status 0, which is not retried. Every
// other stage is final.
bool worth_retrying(const HttpOutcome& outcome) {
  switch (outcome.stage) {
    case HttpStage::kRequest:
    case HttpStage::kBody:
      return true;
    case HttpStage::kStatus: {
      long status = outcome.head ? outcome.head->status : 0;
      return status >= 500 || status == 408 || status == 429;
    }
    default:
      return false;
  }
}

}  // namespace

// Uses the error_code overload, so failures are swallowed instead of thrown.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Example with file_name "m.bin": "m.bin.part" and "m.bin.part.12-3.part" match.
// "m.bin.part.-3.part", "m.bin.part.12-.part" and "m.bin.part.1a-3.part" do not.
bool is_partial_of(std::string_view entry_name, std::string_view file_name) {
  const std::string part = std::string(file_name) + ".part";
  if (entry_name == part) return true;
  // "<part>.<digits>-<digits>.part"
  if (entry_name.size() <= part.size() + 1 || entry_name.substr(0, part.size()) != part ||
      entry_name[part.size()] != '.') {
    return false;
  }
  std::string_view rest = entry_name.substr(part.size() + 1);
  constexpr std::string_view kTail = ".part";
  // Something must stand before the trailing ".part", otherwise there are no digits to check.
  if (rest.size() <= kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail) return false;
  rest.remove_suffix(kTail.size());
  size_t dash = rest.find('-');
  // The split is on the first dash, so a second dash fails the digit check below.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dash && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

size_t remove_partial_files(const fs::path& folder, std::string_view file_name) {
  size_t removed = 0;
  std::error_code ec;
  // Any error while opening or advancing the listing ends the loop, and the count so far is
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_partial_of(name, file_name)) continue;
    std::error_code type_ec;
    // symlink_status looks at a link itself rather than its target, so directories and other types
    // are skipped and a link is deleted as a link.
    fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) continue;
    if (fs::remove(it->path(), type_ec)) ++removed;
  }
  if (removed > 0) {
    logging::log_info(kSttLogTarget, "[stt] removed " + std::to_string(removed) +
                                         " partial download(s) of " + std::string(file_name) +
                                         " in " + folder.string());
  }
  return removed;
}

// Example: 50 of 200 gives 25. 199 of 200 truncates to 99. Receiving more than the total is held
// at cap.
std::optional<uint64_t> progress_percent(uint64_t received, uint64_t total, uint64_t cap) {
  if (total == 0) return std::nullopt;
  double pct = static_cast<double>(received) / static_cast<double>(total) * 100.0;
  if (pct > static_cast<double>(cap)) pct = static_cast<double>(cap);
  return static_cast<uint64_t>(pct);
}

// Uses the probe client. Failed requests, error statuses and missing or zero lengths all move on
// to the next source.
uint64_t resolve_content_length(const DownloadServices& services,
                                const std::vector<std::string>& urls) {
  HttpClient client(services.probe);
  for (const std::string& url : urls) {
    Result<HttpResponse> r = client.fetch({.method = "HEAD", .url = url});
    if (!r.ok() || r->head.is_error()) continue;
    if (r->head.content_length && *r->head.content_length > 0) return *r->head.content_length;
  }
  return 0;
}

Status download_attempt(const DownloadServices& services, const TransferJob& job,
                        const std::string& url, const fs::path& part) {
  HttpClient client(services.transfer);
  // The mutex makes the throttle's read-and-update of `last` one step.
  std::mutex mu;  // guards last
  auto last = services.clock.steady_now();
  auto send = [&](uint64_t received) {
    // Progress covers the whole download. Example: base 1000, received 500 and total 3000 give
    // 1500, which is 50%.
    uint64_t at = job.base + received;
    emit_download_progress(services, {job.provider, job.model_id, at, job.total,
                                      progress_percent(at, job.total, 100), job.phase});
  };
  // This first event skips the throttle, so the phase is announced at once.
  send(0);
  DownloadOptions options;
  options.on_progress = [&](uint64_t received, std::optional<uint64_t>) {
    {
      std::lock_guard lock(mu);
      auto now = services.clock.steady_now();
      // Events closer together than progress_interval are dropped.
      if (now - last < services.progress_interval) return;
      last = now;
    }
    send(received);
  };
  // Only a placeholder: the loop runs at least once, and every failed try replaces it.
  Status failure = Error("no try");
  // A tries value of zero or less still makes one attempt.
  const int tries = std::max(1, services.tries);
  for (int attempt = 1; attempt <= tries; ++attempt) {
    HttpOutcome outcome = client.download_to_file({.url = url}, part, options);
    if (outcome.ok()) return Status::Ok();
    failure = outcome.error;
    if (!worth_retrying(outcome) || attempt == tries) break;
    // A try that is made again is told here; the last one's failure is the
    // caller's to tell, so that no failure is logged twice.
    logging::log_warn(kSttLogTarget, "[stt] download of " + url + " failed (try " +
                                         std::to_string(attempt) + " of " + std::to_string(tries) +
                                         "), trying again: " + failure.message());
  }
  return failure;
}

Status verify_and_install(const fs::path& part, const fs::path& final_path,
                          const std::string& expected) {
  // An empty digest is refused before hashing, and the partial file is deleted.
  if (expected.empty()) {
    remove_quietly(part);
    return FailedPrecondition("缺少校验值，已拒绝安装 " + final_path.filename().string());
  }
  // If hashing fails, that error is returned and the partial file is left where it is.
  KAVRO_ASSIGN_OR_RETURN(std::string actual, sha256_file_hex(part));
  if (actual != expected) {
    remove_quietly(part);
    return Corruption("模型校验失败：期望 " + expected + "，实际 " + actual);
  }
  // Failing to rename keeps the verified partial file and turns errno into the status.
  if (std::rename(part.c_str(), final_path.c_str()) != 0) return os_error(errno);
  return Status::Ok();
}

}  // namespace kavro::models
