// framework/control_socket.h
// The test seam `--control-socket PATH`: a Unix socket (mode 0600, peers of
// the same user only) that speaks newline-delimited JSON. Off unless started.
//
//   -> {"id":1,"window":"main","cmd":"get_app_info","args":{}}
//   <- {"id":1,"ok":{"build":null,...}}        or {"id":1,"err":"<text>"}
//   <- {"event":"<name>","payload":<json>}      every event the core emits
//   <- {"channel":<id>,"window":"<label>","message":<json>}
//                                               every message on a page channel
//   -> {"id":2,"seam":"windows"}               seams: the framework's, then the
//                                               program's (AppCore::handle_seam)
//
// A "cmd" request becomes a framework::Invocation handed to the App exactly as
// the page's bridge hands it ("window" defaults to "main", "args" to {}; a
// "bytes" array of 0..255 sends a raw byte body instead). The socket runs on a
// thread of its own; answers may arrive out of order.
#pragma once

#include <filesystem>
#include <memory>

#include "base/status.h"
#include "framework/app_core.h"

namespace kavro::framework {

class ControlSocket {
 public:
  // Binds `path` (replacing a stale socket there) and starts serving.
  static Result<std::unique_ptr<ControlSocket>> start(const std::filesystem::path& path,
                                                      AppCore& app);
  // Stops serving, closes every connection and removes the socket file.
  ~ControlSocket();

  struct Impl;

 private:
  explicit ControlSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One request line's reply and event lines, as the socket writes them.
std::string control_reply_line(const Json& id, const Result<OrderedJson>& result);
std::string control_event_line(std::string_view event, const OrderedJson& payload);
std::string control_channel_line(uint32_t id, std::string_view window, const OrderedJson& message);

}  // namespace kavro::framework
