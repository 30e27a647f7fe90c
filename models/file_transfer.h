// models/file_transfer.h
// The pieces shared by model and runtime downloads: the size probe (HEAD),
// one download attempt of one source into a partial file with progress
// events, and the digest check that moves a partial file to its name. Calls
// block the calling thread (run them on the blocking pool); no shared state.
//
//   KAVRO_RETURN_IF_ERROR(download_attempt(services, job, url, part));
//   KAVRO_RETURN_IF_ERROR(verify_and_install(part, final_path, expected_sha256));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/download_services.h"

namespace kavro::models {

// The size the first source announces (Content-Length above 0 of a
// successful HEAD, after redirects); 0 when none does.
uint64_t resolve_content_length(const DownloadServices& services,
                                const std::vector<std::string>& urls);

// min(received / total * 100, cap), truncated; none when total is 0.
std::optional<uint64_t> progress_percent(uint64_t received, uint64_t total, uint64_t cap);

// What progress events of one attempt carry.
struct TransferJob {
  std::string provider;
  std::string model_id;
  std::string phase;   // "downloading" or "runtime_downloading"
  uint64_t base = 0;   // bytes of the files finished before this one
  uint64_t total = 0;  // bytes of the whole download; 0 when unknown
};

// Downloads `url` into `part` (replaced only by a complete body), trying up
// to services.tries times when the transfer breaks off, times out or meets a
// server error (5xx, 408, 429). Sends a progress event at the start and then
// at most every services.progress_interval. A try made again is logged; the
// failure returned (it names the cause) is for the caller to tell.
Status download_attempt(const DownloadServices& services, const TransferJob& job,
                        const std::string& url, const std::filesystem::path& part);

// Checks the SHA-256 of `part` against `expected` and renames it to
// `final_path`. A mismatch deletes `part` and fails with
// "模型校验失败：期望 <expected>，实际 <actual>". An empty `expected` is
// refused (nothing unverified is installed).
Status verify_and_install(const std::filesystem::path& part,
                          const std::filesystem::path& final_path, const std::string& expected);

// Deletes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path);

// True for the partial files of a download into <folder>/<file_name>: the
// partial "<file_name>.part" and the transfer's own temporaries
// "<file_name>.part.<pid>-<n>.part".
bool is_partial_of(std::string_view entry_name, std::string_view file_name);

// Deletes every regular file in `folder` that is a partial file of
// `file_name` (links are removed as links, never followed); answers how many
// went. For the caller that owns the downloads of that folder (a process
// killed mid-transfer leaves its temporary behind under its own pid).
size_t remove_partial_files(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace kavro::models
