// shell/attachment.h
// Attachment download for the page's chat view: `attachment_save` fetches a
// URL into the path the page chose, `attachment_text` answers a URL's body as
// text. Each call builds its own HTTP client (one GET, redirects followed up
// to 10, `Accept: */*`, no content encoding) with a connect and idle time-out;
// the text has a size cap, a saved file none. The file is streamed to a
// temporary beside the target and renamed over it only when complete, so a
// failed download leaves an existing file unchanged and creates none.
//
//   KAVRO_ASSIGN_OR_RETURN(OrderedJson answer, attachment_save(url, path));  // {"path": path}
//
// Free functions without shared state; they block (run them on the blocking
// pool) and may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"

namespace kavro::shell {

struct AttachmentLimits {
  // Without the two time-outs an address that never answers (packets
  // dropped) or a server that stops sending mid-body would keep the call
  // waiting for good: the page's save never falls back to its own download,
  // and each such call holds a thread of the blocking pool, which also
  // answers the local-media requests; a few of them and the recordings and
  // pictures of the page stop loading.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // attachment_text holds the whole body in memory and hands it to the page
  // as one string to render: a body of gigabytes (a large file mistaken for
  // Markdown, a server that never ends its body) would exhaust the memory of
  // kavro-desk and of the web view. A saved file goes to disk and has no cap.
  uint64_t max_text_bytes = uint64_t{32} << 20;  // 32 MiB
  // Tests: a proxy URL, or "" for none; unset takes the environment's.
  std::optional<std::string> proxy;
};

// Downloads `url` into `path` and answers {"path": <path as given>}.
// Failures: "invalid target path" (no final file name: "", "/", ".", "x/..",
// or a NUL byte; nothing is requested), "fetch attachment: <cause>" (no
// response, or status 400..599), "read attachment: <cause>" (the body broke
// off or stalled), "create target dir: <cause>",
// "write attachment: <cause>".
Result<OrderedJson> attachment_save(const std::string& url, const std::string& path,
                                    const AttachmentLimits& limits = {});

// The body of `url` decoded as UTF-8, each ill-formed sequence replaced by
// U+FFFD (the charset of Content-Type is ignored). Failures as above
// ("fetch attachment: ", "read attachment: ", the latter also past
// max_text_bytes).
Result<std::string> attachment_text(const std::string& url, const AttachmentLimits& limits = {});

}  // namespace kavro::shell
