// shell/attachment.h
// Attachment download for the page's chat view: `attachment_save` fetches a
// URL into the path the page chose, `attachment_text` answers a URL's body as
// text. Each call builds its own HTTP client (one GET, redirects followed up
// to 10, `Accept: */*`, no content encoding) with a connect and idle time-out
// and a size cap. The file is streamed to a temporary beside the target and
// renamed over it only when complete, so a failed download leaves an
// existing file unchanged and creates none.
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
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  uint64_t max_save_bytes = uint64_t{2} << 30;   // 2 GiB on disk
  uint64_t max_text_bytes = uint64_t{32} << 20;  // 32 MiB in memory
  // Tests: a proxy URL, or "" for none; unset takes the environment's.
  std::optional<std::string> proxy;
};

// Downloads `url` into `path` and answers {"path": <path as given>}.
// Failures: "invalid target path" (no final file name: "", "/", ".", "x/..",
// or a NUL byte; nothing is requested), "fetch attachment: <cause>" (no
// response, or status 400..599), "read attachment: <cause>" (the body broke
// off, stalled or passed the size cap), "create target dir: <cause>",
// "write attachment: <cause>".
Result<OrderedJson> attachment_save(const std::string& url, const std::string& path,
                                    const AttachmentLimits& limits = {});

// The body of `url` decoded as UTF-8, each ill-formed sequence replaced by
// U+FFFD (the charset of Content-Type is ignored). Failures as above
// ("fetch attachment: ", "read attachment: ").
Result<std::string> attachment_text(const std::string& url, const AttachmentLimits& limits = {});

}  // namespace kavro::shell
