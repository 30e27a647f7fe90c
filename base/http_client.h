// base/http_client.h
// A blocking HTTP(S) client over libcurl: one request per call, redirects
// followed within a limit, proxies taken from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy) unless one is set, and the limits every
// outside transfer needs: a connect time-out, an idle time-out (no byte for
// that long), an optional total time-out, a size cap on the body and a
// cancel flag. Bodies arrive in memory, in pieces through a sink, or in a
// file that replaces its target only once complete.
//
//   HttpClient client({.connect_timeout = 10s, .idle_timeout = 30s, .max_body_bytes = 1 << 20});
//   KAVRO_ASSIGN_OR_RETURN(HttpResponse r, client.fetch({.url = url}));
//   if (r.head.is_error()) return Error(http_status_text(r.head));
//
//   HttpOutcome done = client.download_to_file({.url = url}, target);
//   if (!done.ok()) return done.error.with_prefix("download: ");
//
// A client holds only its options: it is cheap to build, and one client may
// be used from several threads at once (each call has its own libcurl
// handle). Calls block the calling thread: use the blocking pool. libcurl is
// opened by the first transfer (base/curl_library.h); when it cannot be,
// every transfer fails at stage kRequest naming the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kavro {

struct HttpClientOptions {
  // Sent as User-Agent; none when empty.
  std::string user_agent;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Zero means no limit of our own (libcurl's connect limit of 300 s stays).
  std::chrono::milliseconds connect_timeout{0};
  // The transfer fails when no byte arrives for this long (from the start of
  // the request, the connection included).
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Most body bytes accepted; a larger declared length fails at once, a
  // longer body as soon as it passes the cap.
  std::optional<uint64_t> max_body_bytes;
  // A proxy URL for every request; an empty text means no proxy at all. When
  // unset the environment decides.
  std::optional<std::string> proxy;
  // Certificate authorities for HTTPS (a PEM file) trusted alone; unset, the
  // program's rule decides (base/tls_trust.h).
  std::optional<std::filesystem::path> ca_file;
  // False accepts any server certificate for any host (a user's explicit
  // choice for a self-signed server; never a default).
  bool verify_tls = true;
  // False never sends `Expect: 100-continue` before a request body.
  bool expect_continue = true;
  // "HOST:PORT" that every request connects to instead of the URL's host and
  // port; the URL's host still names the server (SNI, Host, the certificate
  // check). Unset: the URL decides.
  std::optional<std::string> connect_to;
  // The final response's head must be complete this long after the request
  // starts (zero: no limit of its own); the failure is a time-out at
  // stage kRequest.
  std::chrono::milliseconds head_timeout{0};
};

// A request body read from a file in pieces: exactly `length` bytes from its
// start, announced as Content-Length (never chunked), so a large upload is
// never held in memory.
struct HttpBodyFile {
  std::filesystem::path path;
  uint64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra request headers. libcurl's defaults stay unless replaced: Host and
  // `Accept: */*`; no Accept-Encoding, so bodies arrive as sent. A name or
  // value holding CR, LF or NUL fails the request before anything is sent
  // (the error names the header, never its value). So does a URL holding one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Instead of `body`: the body streamed from a file. A file that cannot be
  // opened fails at stage kRequest before anything is sent.
  std::optional<HttpBodyFile> body_file;
  // Set from any thread to stop the transfer (it fails as cancelled).
  const std::atomic<bool>* cancel = nullptr;
};

// The status line and headers of the final response (after redirects).
struct HttpResponseHead {
  long status = 0;
  std::string reason;  // as the server sent it; may be empty (HTTP/2)
  std::string url;     // the address that answered
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::optional<uint64_t> content_length;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool is_error() const { return status >= 400 && status <= 599; }
};

// The first of `headers` named `name` (case-insensitive).
std::optional<std::string> first_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// "HTTP status 404 Not Found for http://127.0.0.1:8080/x".
std::string http_status_text(const HttpResponseHead& head);

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Where a transfer stopped.
enum class HttpStage {
  kOk,       // the whole body arrived and was taken
  kRequest,  // no final response arrived (bad URL, DNS, refused, TLS, redirects, time-out)
  kStatus,   // the response status was refused (400..599 where asked)
  kBody,     // the body could not be read completely (cut off, time-out, over the cap)
  kFolder,   // download_to_file: the target's folder could not be created
  kWrite,    // the sink or the file refused the bytes, or the file could not be finished
};

// What kind of failure ended a transfer that failed in libcurl.
enum class HttpFailure {
  kNone,
  kTimeout,  // the total, connect or idle limit ran out
  kConnect,  // no connection: name lookup, refused, unreachable, TLS handshake
  kOther,
};

struct HttpOutcome {
  HttpStage stage = HttpStage::kOk;
  HttpFailure failure = HttpFailure::kNone;  // set when the transfer itself failed
  Status error;                              // failed unless stage is kOk
  std::optional<HttpResponseHead> head;      // once the final response's head arrived
  uint64_t body_bytes = 0;                   // bytes handed to the sink
  // Some of the request went out to the server (a failed connection sends
  // none): a failed transfer's request may then have been carried out there.
  bool sent = false;
  bool ok() const { return stage == HttpStage::kOk; }
};

// Receives the transfer's progress. on_head runs once, when the final
// response's head is complete and before any body byte; on_body for each
// piece. A failed Status from either stops the transfer (stage kStatus for
// on_head, kWrite for on_body) and becomes its error.
struct HttpSink {
  std::function<Status(const HttpResponseHead&)> on_head;
  std::function<Status(std::string_view)> on_body;
};

struct DownloadOptions {
  // Refuse a response status from 400 to 599 (stage kStatus; the file is
  // not touched).
  bool fail_on_error_status = true;
  // Create the target's folder (with missing parents) once an accepted head
  // arrived.
  bool create_folder = true;
  // Permission bits of the new file, less the umask.
  unsigned mode = 0666;
  // Called after each piece with the bytes so far and the declared length.
  std::function<void(uint64_t received, std::optional<uint64_t> total)> on_progress;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // The whole transfer through `sink`. Never throws; see HttpOutcome.
  HttpOutcome transfer(const HttpRequest& request, const HttpSink& sink) const;

  // The response with its body in memory. Fails only when no response
  // arrived or its body could not be read; an error status is a response.
  Result<HttpResponse> fetch(const HttpRequest& request) const;
  // The same, with the kind of failure kept (`failure` is kNone on success).
  Result<HttpResponse> fetch(const HttpRequest& request, HttpFailure& failure) const;

  // Streams the body to a temporary file "<target's name>.<pid>-<n>.part"
  // beside `target`, flushes it and renames it over `target` only when the
  // whole body arrived. On any failure the temporary is removed and an
  // existing target keeps its content. A target without a file name fails
  // at once (kWrite) without a request.
  HttpOutcome download_to_file(const HttpRequest& request, const std::filesystem::path& target,
                               const DownloadOptions& options = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace kavro
