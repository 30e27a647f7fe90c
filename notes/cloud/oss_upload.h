// notes/cloud/oss_upload.h
// Uploads a recording's audio file (the `sourcePath` of a transcription
// record) to object storage in one PUT signed with the OSS header signature
// (version 1) and temporary credentials from the page, and answers the
// file's size. The credentials live for the call only: never stored, never
// logged, and an error body that echoes them is cleaned before it is shown.
// Blocking (the upload runs on the blocking pool); no shared state. The file
// is streamed from disk, never held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/status.h"

namespace kavro::notes::cloud {

inline constexpr char kUploadLogTarget[] = "kavro_desk::sync_upload";

struct SignedOssPut {
  std::string record_id;
  std::string bucket;
  std::string endpoint;
  std::string object_key;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
  std::string content_type;
};

// The page's object: every field a required string; other keys ignored.
Result<SignedOssPut> decode_signed_oss_put(const Json& value);

// The record's audio file, an existing regular file.
Result<std::filesystem::path> recorded_audio_path(const AppPaths& app, std::string_view record_id);
Result<uint64_t> sync_upload_audio_size(const AppPaths& app, std::string_view record_id);

// "https://<bucket>.<endpoint>/<key>": every piece of the key percent-encoded
// as a path segment, the pieces "." and ".." dropped, empty pieces kept as
// signed. A key whose path would be the bucket's root or begin with "//" (an
// empty key, one of dots alone, one that begins with '/') is refused.
Result<std::string> oss_upload_url(std::string_view bucket, std::string_view endpoint,
                                   std::string_view object_key);
std::string oss_v1_signature(std::string_view secret, std::string_view content_type,
                             std::string_view date, std::string_view security_token,
                             std::string_view bucket, std::string_view object_key);
// "Sun, 06 Nov 1994 08:49:37 GMT", with English names whatever the locale.
std::string oss_date(std::chrono::system_clock::time_point when);
// An error body without the elements that echo the credentials or the
// string to sign, and with every literal credential replaced by "***".
std::string clean_oss_error_body(std::string_view body, const SignedOssPut& put);

// {"sizeBytes": n}, or the error text.
Result<Json> sync_upload_put_signed_file(const AppPaths& app, const Clock& clock,
                                         const SignedOssPut& put,
                                         const HttpClientOptions& http_options);

// The options an upload uses: 15 s to connect, 60 s without progress, an
// answer of at most 1 MiB, no redirects, `ca_file` trusted instead of the
// system's store when given.
HttpClientOptions oss_http_options(std::optional<std::string> ca_file);

}  // namespace kavro::notes::cloud
