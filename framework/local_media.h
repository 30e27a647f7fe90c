// framework/local_media.h
// The `local-media` scheme's contract: a pure function from a request (URI,
// method, headers) to a response (status, headers in sending order, and a
// body handed out in bounded pieces, so that no response holds a whole file).
// The realisation calls the handler on the blocking pool, finishes the web
// view's request on the main loop and then reads the body piece by piece off
// the main thread. The handler must be safe to call from several threads at
// once; one body has one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro::framework {

struct MediaRequest {
  std::string uri;  // "local-media://..." as the page asked
  std::string method = "GET";
  std::map<std::string, std::string> headers;  // as sent; "Range" among them
};

// The bytes of a response, read in pieces of the reader's choosing.
class MediaBodySource {
 public:
  virtual ~MediaBodySource() = default;
  // Bytes of the whole body.
  virtual std::uint64_t length() const = 0;
  // Copies the next bytes (at most `capacity`) into `out` and answers their
  // count; 0 once everything was handed out. A failure ends the body.
  virtual Result<size_t> read(char* out, size_t capacity) = 0;
};

// A body held in memory: for short texts only, never for files.
std::unique_ptr<MediaBodySource> media_body_from_text(std::string text);

struct MediaResponse {
  int status = 200;
  // Sent in this order; "Content-Type" among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<MediaBodySource> body;  // null: no bytes
};

using LocalMediaHandler = std::function<MediaResponse(const MediaRequest&)>;

// The answer while no handler is plugged in: 404 with a short text body that
// the program's own pages may read.
MediaResponse local_media_not_found(const MediaRequest& request);

}  // namespace kavro::framework
