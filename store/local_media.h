// store/local_media.h
// The `local-media` handler: turns a request (URI, Range header, method) into
// a status, an ordered header list and a body that streams one byte range of
// one local file. The web view's custom scheme and the loopback endpoint for
// media elements (store/media_endpoint.h) both only copy data in and out of it.
// LocalMediaHandler is immutable and keeps no state between requests: share
// it freely and call it from any number of threads at once.
//
//   LocalMediaHandler handler(AppPaths::from_environment(),
//   "kavro://localhost"); MediaResponse r = handler.media_response_body({uri,
//   range_header, "GET"});
//   // send r.status and r.headers, then r.body.read() until it returns 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_paths.h"
#include "store/local_media_body.h"

namespace kavro::local_media {

// The start of every URL of the custom scheme; the encoded media path follows.
inline constexpr std::string_view kLocalMediaUrlPrefix = "local-media://localhost/";

// The URL encoding of media paths: every byte that is not an ASCII letter or
// digit becomes "%" and two upper-case hex digits ("." is "%2E", "/" "%2F").
std::string media_path_encode(std::string_view text);

struct MediaRequest {
  // "local-media://localhost/<encoded path>?<query>", or a URI without a
  // scheme that begins with the path ("/<encoded path>?<query>").
  std::string_view uri;
  // The Range header's value, when the request has one.
  std::optional<std::string_view> range;
  // "HEAD" answers like any other method but without a body.
  std::string_view method = "GET";
};

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

struct MediaResponse {
  int status = 404;
  MediaHeaders headers;  // in the order they are to be sent
  MediaBody body;        // empty for failures and HEAD
};

// A byte range, both ends included.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The range a Range header asks for in a file of `size` (> 0) bytes, or
// absent when the answer is the whole file. A range request is a value of
// printable ASCII or tabs that begins with "bytes=" and holds a "-"; its start
// and end texts (split at the first "-") are read as unsigned decimals with
// one optional "+" (unreadable: start 0, end the last byte), then clamped to
// the file and end raised to start. So the range is never empty and never
// past the end: "bytes=-500" means 0-500 and "bytes=2000-3000" of a 1000-byte
// file means 999-999.
std::optional<ByteRange> requested_range(std::optional<std::string_view> header,
                                         std::uint64_t size);

class LocalMediaHandler {
 public:
  // `origin` is the program's own page origin (such as "kavro://localhost"),
  // the only origin allowed to read answers.
  LocalMediaHandler(AppPaths app, std::string origin);

  // Never fails: every problem is a 404 or 500 with a short text body.
  // - 200 (whole file) or 206 (range request), with the headers
  //   Access-Control-Allow-Origin, Content-Type, Accept-Ranges: bytes,
  //   Content-Length and, for 206, Content-Range "bytes <start>-<end>/<size>";
  // - 404 when the path names no file that may be served: "Missing local
  //   media id" (no record has the id), "Unsafe local media asset name",
  //   "Missing audio file" (a note without audio) or "Local media file not
  //   found";
  // - 500 "Local media file cannot be read" (a folder, something that is not
  //   a regular file, a file that shrank, and an empty file, with or without
  //   Range: its answer would be its one byte 0, which it does not have).
  // Failures carry Access-Control-Allow-Origin, Content-Type text/plain and
  // Content-Length; a HEAD request gets no body.
  MediaResponse media_response_body(const MediaRequest& request) const;

  const AppPaths& app() const { return app_; }
  const std::string& origin() const { return origin_; }

 private:
  MediaResponse failure(int status, std::string text, std::string_view method) const;

  AppPaths app_;
  std::string origin_;
};

}  // namespace kavro::local_media
