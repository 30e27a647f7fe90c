// webdav/client.h
// The WebDAV client of one remote folder: file and folder URLs, requests with
// Basic or Digest authentication, the file operations the sync and the note
// push use, and the connection test. Basic credentials go with every request
// over https; over http only once the server has asked for Basic. The last
// Digest challenge the server sent is answered again on the following
// requests to that server (the nonce count going up), and a 401 is answered
// once with the challenge it brings. Every answer's body is capped. Each
// request has its own limits (30 s, 15 s of them to connect); an operation
// of many requests (a sync) may ask the client to send nothing more once one
// of them got no answer within them. Made per operation; requests block.
// Copies share what the server asked for, and may send from several threads
// at once. No secret is ever logged or put into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/status.h"
#include "base/url.h"
#include "store/secrets.h"
#include "webdav/config.h"
#include "webdav/digest.h"

namespace kavro::webdav {

// Most bytes of an answer read as a file (manifest, to-dos, settings, notes
// index): 64 MiB, far above what the sync writes.
inline constexpr uint64_t kMaxFileAnswerBytes = uint64_t{64} << 20;
// Most bytes of any other answer (PROPFIND, MKCOL, PUT, DELETE, a 401): the
// program reads only their status.
inline constexpr uint64_t kMaxOtherAnswerBytes = uint64_t{1} << 20;

// What the program sets for every client; tests shorten the limits, fix the
// cnonce and name the certificate authority of their server.
struct ClientOptions {
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  // Once a request of this client (or a copy) has timed out, every later one
  // fails at once as the same time-out, without reaching the server: an
  // operation that ends at a server's first silence (a sync) waits for it
  // once, also where it goes on past a failed request.
  bool end_at_first_time_out = false;
  // A fresh client nonce per Digest answer: a UUID v4 without hyphens.
  std::function<std::string()> cnonce;
  // Certificate authorities (a PEM file) instead of the system's.
  std::optional<std::filesystem::path> ca_file;
};
// The program's options: 30 s and 15 s, random cnonces.
ClientOptions default_client_options();

using Names = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct WebdavResponse {
  long status = 0;
  Headers headers;
  std::string body;
};

// The version of a remote file that a read saw: whether it existed, and the
// ETag it came with (none when the server sent none).
struct FileVersion {
  bool exists = false;
  std::optional<std::string> etag;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// A remote file as read: its text (absent when the server has no such
// file) and its version.
struct RemoteFile {
  std::optional<std::string> text;
  FileVersion version;
};

// What a write conditioned on a version came to: written, refused because
// the file is no longer that version (412), or refused because another
// writer holds a lock on it for now (423).
enum class WriteOutcome { kWritten, kRefused, kLocked };

// A transport failure as the user sees it: "WebDAV request timed out",
// "Cannot connect to the WebDAV server: <text>", or the client's text.
std::string request_error(const Status& error, HttpFailure failure);

// The code of a failed request tells what asking again could do:
//   kUnavailable        the answer was cut short (the connection ended or
//                       broke once it had begun, "transfer closed with N
//                       bytes remaining to read"), or put_text met a lock:
//                       the same request may succeed a moment later;
//   kDeadlineExceeded   it timed out (or, with end_at_first_time_out, an
//                       earlier request had);
//   kPermissionDenied   the server answered 401 or 403 (a file's read or
//                       write);
//   kFailedPrecondition an answer over its cap;
//   kCancelled          the calling thread was asked to stop;
//   kInternal           anything else: no connection, another status, an
//                       answer that could not be kept.

class WebdavClient {
 public:
  // Validates the URL and the remote folder; the folder URL's path is made
  // to end in '/'.
  static Result<WebdavClient> create(const WebdavConfig& config, std::string password,
                                     const ClientOptions& options);

  // A file's URL: the folder URL, then each folder of the remote path and
  // each name as a percent-encoded segment after a slash of its own.
  Result<std::string> url_for(const Names& names) const;
  // The same for a folder (a collection), with a final '/' as RFC 4918
  // clients send it. Without it nginx refuses MKCOL (409), so the remote
  // folder was never made and every upload into it failed; and Apache with
  // mod_dir (on in Debian's default set-up) answers PROPFIND with a 301 to
  // the name with the slash, which this client does not follow, so the
  // connection test failed with "Server responded with status 301" on a
  // share that works.
  Result<std::string> folder_url_for(const Names& names) const;
  // One request, answered once on a 401 (see above); the answer's body is
  // capped at kMaxOtherAnswerBytes. Safe from several threads.
  Result<WebdavResponse> send(std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, const Headers& headers) const;
  // Status of PROPFIND (Depth 0) on the remote folder.
  Result<long> probe() const;
  // MKCOL of a folder; every outcome ignored.
  void mkcol_quiet(const Names& names) const;
  // Each folder of the remote path from the top down ("team", then
  // "team/notes"): a server makes a folder only inside an existing one.
  void make_remote_folder() const;
  // The remote folder and its "notes" folder.
  void ensure_remote_dirs() const;
  // 200: the body; 404: absent; else "Download failed with status <n>". A
  // body over kMaxFileAnswerBytes fails with "Remote <name> is larger than
  // 64 MiB". Asks any cache on the way not to answer for the server
  // (Cache-Control: no-cache).
  Result<std::optional<std::string>> get_text(const Names& names) const;
  // The same, with the version the answer names; a body over `max_bytes`
  // fails as above, with that bound.
  Result<RemoteFile> read_file(const Names& names,
                               uint64_t max_bytes = kMaxFileAnswerBytes) const;
  // 2xx: done; else "Upload failed with status <n>".
  Status put_text(const Names& names, const std::string& text) const;
  // put_text only over `seen`: with If-Match and its ETag where it existed,
  // with "If-None-Match: *" where it did not; 412 answers kRefused. Without
  // a condition when `seen` is null, or existed without an ETag. 423 (the
  // file is locked by another upload or program) answers kLocked with or
  // without one.
  // A 412 over a weak ETag is asked once more with the WebDAV If header
  // naming that ETag (see client.cpp).
  // A failure after the upload went out (it timed out, its answer was cut
  // off, or the server closed the connection without one) sets `unanswered`
  // when given: the server may have written the file. A failure before it
  // went out (no connection) leaves it false: the file is as it was.
  Result<WriteOutcome> put_text_over(const Names& names, const std::string& text,
                                     const FileVersion* seen, bool* unanswered = nullptr) const;

  const std::string& remote_path() const { return remote_path_; }

  // The first request of this client (or a copy) that timed out, as
  // "<method> <path>" (e.g. "GET /Kavro/todos.json"); unset while none
  // has.
  std::optional<std::string> timed_out() const;

 private:
  WebdavClient(Url folder, std::string remote_path, std::string username, std::string password,
               HttpClientOptions http, std::function<std::string()> cnonce,
               bool end_at_first_time_out)
      : folder_(std::move(folder)),
        remote_path_(std::move(remote_path)),
        username_(std::move(username)),
        password_(std::move(password)),
        http_(std::move(http)),
        cnonce_(std::move(cnonce)),
        end_at_first_time_out_(end_at_first_time_out) {}
  // `unanswered`, when given, is set when the request failed after it went
  // out (see put_text_over).

  Result<WebdavResponse> send_capped(std::string_view method, const std::string& url,
                                     const std::optional<std::string>& body, const Headers& headers,
                                     uint64_t max_body, bool* unanswered = nullptr) const;
  Result<WebdavResponse> send_once(std::string_view method, const std::string& url,
                                   const std::optional<std::string>& body, const Headers& headers,
                                   const std::optional<std::string>& authorization,
                                   bool expect_continue, uint64_t max_body, bool* unanswered) const;
  std::string basic_credentials() const;
  // What a request carries before any 401, and whether its body waits for
  // the go-ahead.
  struct FirstTry {
    std::optional<std::string> authorization;
    bool expect_continue = false;
  };
  FirstTry first_try(std::string_view method, const std::string& uri, const std::string& origin,
                     bool has_body) const;
  // Keeps `challenge` (from `origin`) for the requests that follow; the
  // nonce count of the answer this request sends with it.
  uint32_t keep_digest(DigestChallenge challenge, const std::string& origin) const;
  // Keeps "<method> <path>" of `url` as the first request that timed out.
  void note_time_out(std::string_view method, const std::string& url) const;
  // The folder URL, the first `remote_levels` folders of the remote path,
  // then the names.
  Url with_segments(const Names& names, size_t remote_levels) const;
  // `url` with a final '/'.
  Result<std::string> folder_href(Url url) const;

  Url folder_;
  std::string remote_path_;
  std::string username_;
  std::string password_;
  HttpClientOptions http_;
  std::function<std::string()> cnonce_;
  bool end_at_first_time_out_ = false;

  // What the server has asked for so far, under its lock.
  struct Learned {
    std::mutex lock;
    bool basic_asked = false;               // over http, a 401 asked for Basic
    bool first_try_taken = false;           // a request went through as first sent
    std::optional<DigestChallenge> digest;  // the last challenge answered
    std::string digest_origin;              // the server that sent it
    uint32_t nonce_count = 0;               // answers sent with its nonce
    std::optional<std::string> timed_out;   // see timed_out()
  };
  std::shared_ptr<Learned> learned_ = std::make_shared<Learned>();
};

// `webdav_test_connection`: probes the remote folder, creating it once when
// it is missing. `password` empty or absent takes the stored one.
Status webdav_test_connection(const WebdavConfig& config,
                              const std::optional<std::string>& password,
                              secrets::SecretStore& secrets, const ClientOptions& options);

}  // namespace kavro::webdav
