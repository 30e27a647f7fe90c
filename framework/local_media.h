// framework/local_media.h
// The `local-media` scheme's contract: a pure function from a request (URI,
// method, headers) to a response (status, headers, a bounded body). The
// realisation calls it on the blocking pool and finishes the web view's request
// on the main loop. Plain values; the handler must be safe to call from several
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kavro::framework {

struct MediaRequest {
  std::string uri;  // "local-media://..." as the page asked
  std::string method = "GET";
  std::map<std::string, std::string> headers;  // as sent; "Range" among them
};

struct MediaResponse {
  int status = 200;
  std::map<std::string, std::string> headers;  // "Content-Type" among them
  std::string body;                            // a bounded piece of the file
};

using LocalMediaHandler = std::function<MediaResponse(const MediaRequest&)>;

// The answer while no handler is plugged in: 404 with a short text body.
MediaResponse local_media_not_found(const MediaRequest& request);

}  // namespace kavro::framework
