// store/media_endpoint.h
// The loopback HTTP endpoint through which the web view's media elements play
// local recordings (its media player refuses custom schemes). It serves the
// `local-media` handler on 127.0.0.1 at a port the system picks, under an
// unguessable per-process token as the first path segment; it checks the Host
// header, accepts only GET and HEAD, honours Range, and streams bodies in
// bounded chunks. Owns its listener, its connections and its worker threads;
// every public member is safe from any thread.
//
//   KAVRO_ASSIGN_OR_RETURN(auto endpoint,
//   MediaEndpoint::start(std::move(handler))); std::string url =
//   endpoint->media_url("local:live:abc", "mic.wav", updated_at);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/local_media.h"

namespace kavro::local_media {

class MediaEndpoint {
 public:
  // Binds 127.0.0.1 on a free port, draws a fresh 128-bit token and serves
  // on `threads` worker threads until stop(). A connection has
  // `request_timeout` for a request head, then as long again for the rest of
  // the request. Fails with "Media endpoint cannot listen on 127.0.0.1:
  // <reason>".
  static Result<std::unique_ptr<MediaEndpoint>> start(
      LocalMediaHandler handler, int threads = 2,
      std::chrono::milliseconds request_timeout = std::chrono::seconds(2));

  ~MediaEndpoint();  // stop()
  MediaEndpoint(const MediaEndpoint&) = delete;
  MediaEndpoint& operator=(const MediaEndpoint&) = delete;

  // Closes the listener and every connection and joins the worker threads;
  // a body being sent is cut off. Idempotent. Must not be called from a
  // request (the endpoint's own threads).
  void stop();

  std::uint16_t port() const;

  // The URL the page should give a media element for a record id and an
  // optional asset (a track's or image's file name):
  // "http://127.0.0.1:<port>/<token>/" + enc(id), then "/" + enc(asset) when
  // `asset` is not empty, then "?v=" + enc(version) when a version is given
  // (enc: media_path_encode). The version only changes the URL, never the file.
  std::string media_url(std::string_view id, std::string_view asset = {},
                        std::optional<std::string_view> version = std::nullopt) const;

  struct Impl;

 private:
  explicit MediaEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::local_media
