// webdav/client.cpp
#include "webdav/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ranges>

#include "base/encoding.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "store/unicode_space.h"

namespace kavro::webdav {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// The first word of a challenge, e.g. "Basic" of `Basic realm="x"`.
std::string_view auth_scheme(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  const size_t end = value.find_first_of(" \t,");
  return value.substr(0, end);
}

// The server a URL names: scheme, host and port. A kept Digest challenge is
// answered only for requests to the server that sent it.
std::string origin_of(const Url& url) {
  const uint16_t port = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
  return url.scheme + "://" + url.host + ":" + std::to_string(port);
}

// An ETag as If-Match carries it: without the weak mark. Apache marks the
// ETag of a file changed within the last second weak (W/"...") and refuses
// any If-Match during that second; after it, it refuses the marked tag for
// ever but takes the same tag unmarked while the file is unchanged (the tag
// is its size and modification time to the microsecond). So a version read
// just before the second ran out still names the file when the write
// arrives just after.
bool weak_tag(std::string_view etag) { return etag.starts_with("W/"); }

std::string strong_tag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return std::string(etag);
}

// The code of a file operation's failure on an answer of `status` (see
// client.h). A refusal of the credentials is none a request again mends:
// read again, a wrong password counted four failed logins a file against
// the account.
StatusCode refusal_code(long status) {
  return status == 401 || status == 403 ? StatusCode::kPermissionDenied : StatusCode::kInternal;
}

std::string uuid_hex() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// An answer's body as it arrives, held in memory in no more than its own
// size plus kSpillAfter: a declared length is reserved at once; a body of
// unknown length goes to an unnamed temporary file once it passes
// kSpillAfter, and is read back into a string of its exact size at the end
// (growing a string piece by piece would hold up to three times the body).
class BodyBuffer {
 public:
  static constexpr size_t kSpillAfter = size_t{1} << 20;

  void expect(std::optional<uint64_t> length, uint64_t cap) {
    if (length && *length <= cap) memory_.reserve(static_cast<size_t>(*length));
  }

  Status append(std::string_view piece) {
    if (!file_.valid() &&
        memory_.size() + piece.size() > std::max(memory_.capacity(), kSpillAfter)) {
      KAVRO_RETURN_IF_ERROR(spill());
    }
    if (!file_.valid()) {
      memory_.append(piece);
      return Status::Ok();
    }
    return write_all(file_.get(), piece);
  }

  Result<std::string> take() {
    if (!file_.valid()) return std::move(memory_);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return os_error(errno);
    std::string out(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(file_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? os_error(errno) : Error("the answer's temporary file is short");
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  Status spill() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return os_error(ec);
    file_ = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file_.valid()) {
      // A file system without unnamed files: a named one, gone at once.
      std::string name = (folder / "kavro-webdav-XXXXXX").string();
      file_ = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
      if (!file_.valid()) return os_error(errno);
      ::unlink(name.c_str());
    }
    KAVRO_RETURN_IF_ERROR(write_all(file_.get(), memory_));
    std::string().swap(memory_);
    return Status::Ok();
  }

  std::string memory_;
  UniqueFd file_;
};

}  // namespace

ClientOptions default_client_options() {
  ClientOptions options;
  options.cnonce = uuid_hex;
  return options;
}

std::string request_error(const Status& error, HttpFailure failure) {
  if (failure == HttpFailure::kTimeout || error.code() == StatusCode::kDeadlineExceeded) {
    return "WebDAV request timed out";
  }
  if (failure == HttpFailure::kConnect)
    return "Cannot connect to the WebDAV server: " + error.message();
  return error.message();
}

Result<WebdavClient> WebdavClient::create(const WebdavConfig& config, std::string password,
                                          const ClientOptions& options) {
  KAVRO_ASSIGN_OR_RETURN(Url folder, validate_url(config.url));
  if (folder.path.empty() || folder.path.back() != '/') folder.path += "/";
  std::string remote_path = normalize_remote_path(config.remote_path);
  KAVRO_RETURN_IF_ERROR(check_remote_path(remote_path));
  HttpClientOptions http;
  http.follow_redirects = false;
  http.total_timeout = options.total_timeout;
  http.connect_timeout = options.connect_timeout;
  http.verify_tls = !config.allow_self_signed;
  http.ca_file = options.ca_file;
  http.expect_continue = false;
  return WebdavClient(std::move(folder), std::move(remote_path),
                      std::string(store::trim_space(config.username)), std::move(password),
                      std::move(http), options.cnonce ? options.cnonce : uuid_hex,
                      options.end_at_first_time_out);
}

std::optional<std::string> WebdavClient::timed_out() const {
  std::lock_guard<std::mutex> hold(learned_->lock);
  return learned_->timed_out;
}

Url WebdavClient::with_segments(const Names& names, size_t remote_levels) const {
  // Each segment follows a slash of its own, also after the folder URL's
  // final '/' ("/dav/" and "Kavro" give "/dav//Kavro").
  Url url = folder_;
  // A nested remote folder ("team/notes") goes as one segment per folder,
  // not as the single segment "team%2Fnotes": Apache answers 404 to an
  // encoded slash (AllowEncodedSlashes is off by default), so such a folder
  // could never be made or reached there; nginx and lighttpd decode it, but
  // refuse to make "team%2Fnotes" (409) while "team" does not exist.
  size_t start = 0;
  for (size_t level = 0; level < remote_levels && start <= remote_path_.size();) {
    size_t slash = remote_path_.find('/', start);
    if (slash == std::string::npos) slash = remote_path_.size();
    const std::string_view segment = std::string_view(remote_path_).substr(start, slash - start);
    if (!segment.empty()) {
      append_path_segment(url, segment);
      ++level;
    }
    start = slash + 1;
  }
  for (const std::string& name : names) append_path_segment(url, name);
  return url;
}

Result<std::string> WebdavClient::url_for(const Names& names) const {
  if (!folder_.hierarchical) return InvalidArgument("Server URL cannot be a base");
  return with_segments(names, SIZE_MAX).href();
}

Result<std::string> WebdavClient::folder_url_for(const Names& names) const {
  return folder_href(with_segments(names, SIZE_MAX));
}

Result<std::string> WebdavClient::folder_href(Url url) const {
  if (!folder_.hierarchical) return InvalidArgument("Server URL cannot be a base");
  if (url.path.empty() || url.path.back() != '/') url.path += "/";
  return url.href();
}

std::string WebdavClient::basic_credentials() const {
  return "Basic " + base64_encode(username_ + ":" + password_);
}

WebdavClient::FirstTry WebdavClient::first_try(std::string_view method, const std::string& uri,
                                               const std::string& origin, bool has_body) const {
  FirstTry first;
  std::optional<DigestChallenge> digest;
  uint32_t count = 0;
  bool basic = false;
  {
    std::lock_guard<std::mutex> hold(learned_->lock);
    // Until the server has taken a request as first sent, a body waits for
    // its go-ahead: a 401 then comes before the body is sent, not after.
    first.expect_continue = has_body && !learned_->first_try_taken;
    if (learned_->digest && learned_->digest_origin == origin &&
        learned_->nonce_count < UINT32_MAX) {
      digest = learned_->digest;
      count = ++learned_->nonce_count;
    } else if (!username_.empty()) {
      // Basic credentials are the password in the clear: over http anyone on
      // the way, and a server that wants Digest or nothing, would read it. So
      // over http they go only to a server that asked for Basic, never before
      // its challenge.
      basic = folder_.scheme == "https" || learned_->basic_asked;
    }
  }
  if (digest) {
    Result<std::string> answer =
        digest_authorization(username_, password_, *digest, method, uri, cnonce_(), count);
    if (answer.ok()) first.authorization = std::move(answer).value();
  } else if (basic) {
    first.authorization = basic_credentials();
  }
  return first;
}

void WebdavClient::note_time_out(std::string_view method, const std::string& url) const {
  Result<Url> parsed = parse_url(url);
  std::string request = std::string(method) + " " + (parsed.ok() ? parsed->path : url);
  std::lock_guard<std::mutex> hold(learned_->lock);
  if (!learned_->timed_out) learned_->timed_out = std::move(request);
}

uint32_t WebdavClient::keep_digest(DigestChallenge challenge, const std::string& origin) const {
  std::lock_guard<std::mutex> hold(learned_->lock);
  // The count belongs to the nonce: a challenge that repeats the kept one
  // (two requests refused at once, or refused credentials) counts on, so
  // that no count is sent twice with one nonce.
  const bool same = learned_->digest && learned_->digest_origin == origin &&
                    learned_->digest->at("nonce") == challenge.at("nonce") &&
                    learned_->digest->at("realm") == challenge.at("realm") &&
                    learned_->nonce_count < UINT32_MAX;
  learned_->nonce_count = same ? learned_->nonce_count + 1 : 1;
  learned_->digest = std::move(challenge);
  learned_->digest_origin = origin;
  return learned_->nonce_count;
}

Result<WebdavResponse> WebdavClient::send_once(std::string_view method, const std::string& url,
                                               const std::optional<std::string>& body,
                                               const Headers& headers,
                                               const std::optional<std::string>& authorization,
                                               bool expect_continue, uint64_t max_body,
                                               bool* unanswered) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (authorization) request.headers.emplace_back("Authorization", *authorization);
  for (const auto& header : headers) request.headers.push_back(header);
  request.body = body;
  HttpClientOptions options = http_;
  options.max_body_bytes = max_body;
  if (end_at_first_time_out_ && timed_out()) {
    return Status(StatusCode::kDeadlineExceeded,
                  request_error(Status::Ok(), HttpFailure::kTimeout));
  }
  if (expect_continue) {
    // The server answers a missing or wrong authorization before the body
    // goes out, so a body is never sent twice.
    options.expect_continue = true;
    request.headers.emplace_back("Expect", "100-continue");
  }
  BodyBuffer received;
  HttpSink sink;
  sink.on_head = [&received, max_body](const HttpResponseHead& head) {
    received.expect(head.content_length, max_body);
    return Status::Ok();
  };
  sink.on_body = [&received](std::string_view piece) { return received.append(piece); };
  HttpOutcome outcome = HttpClient(std::move(options)).transfer(request, sink);
  if (!outcome.ok()) {
    if (unanswered != nullptr && outcome.sent) *unanswered = true;
    // Over the cap (the only body failure of that code).
    if (outcome.stage == HttpStage::kBody &&
        outcome.error.code() == StatusCode::kFailedPrecondition) {
      return Status(StatusCode::kFailedPrecondition, "The WebDAV server's answer is larger than " +
                                                         std::to_string(max_body >> 20) + " MiB");
    }
    const std::string text = request_error(outcome.error, outcome.failure);
    // Told apart by code, so that a caller asks again only where that can
    // mend the failure (see client.h): a sync that read again after any
    // failure waited four time-outs on a server that never answered.
    if (outcome.failure == HttpFailure::kTimeout) {
      note_time_out(method, url);
      return Status(StatusCode::kDeadlineExceeded, text);
    }
    // A transfer cancelled because the program is ending stays cancelled:
    // taken for a server that may answer a moment later, it was read again
    // after pauses, and a quit waited for them (a second more).
    if (outcome.error.code() == StatusCode::kCancelled) return Cancelled(text);
    if (outcome.stage == HttpStage::kBody) return Unavailable(text);
    return Status(StatusCode::kInternal, text);
  }
  Result<std::string> kept = received.take();
  if (!kept.ok()) {
    return Status(StatusCode::kInternal, "Cannot keep the WebDAV server's answer: " + kept.error());
  }
  return WebdavResponse{outcome.head->status, std::move(outcome.head->headers),
                        std::move(kept).value()};
}

Result<WebdavResponse> WebdavClient::send(std::string_view method, const std::string& url,
                                          const std::optional<std::string>& body,
                                          const Headers& headers) const {
  return send_capped(method, url, body, headers, kMaxOtherAnswerBytes);
}

Result<WebdavResponse> WebdavClient::send_capped(std::string_view method, const std::string& url,
                                                 const std::optional<std::string>& body,
                                                 const Headers& headers, uint64_t max_body,
                                                 bool* unanswered) const {
  Result<Url> parsed = parse_url(url);
  const std::string uri = parsed.ok() ? parsed->path_and_query() : url;
  const std::string origin = parsed.ok() ? origin_of(*parsed) : url;
  // A Digest server's last challenge is answered again here, with the nonce
  // count going up (RFC 7616, section 3.4), instead of letting every request
  // meet a 401 first. A 401 to a request that carries a body sends that body
  // twice, and lighttpd 1.4.69 over HTTP/2 (Debian 12's, where h2 is on with
  // TLS) breaks the stream of an upload it refuses: every sync and note push
  // failed with "Empty reply from server" while the connection test, which
  // sends no body, said the server was fine.
  const FirstTry first_try_of = first_try(method, uri, origin, body.has_value());
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse first,
                         send_once(method, url, body, headers, first_try_of.authorization,
                                   first_try_of.expect_continue, max_body, unanswered));
  if (first.status != 401) {
    std::lock_guard<std::mutex> hold(learned_->lock);
    learned_->first_try_taken = true;
    return first;
  }

  // The first Digest challenge decides, in the server's order: the first
  // WWW-Authenticate header when it is Digest, as a Digest server sends it.
  // A server that offers SHA-256 first is refused ("Unsupported digest
  // algorithm: SHA-256"), even when MD5 follows. Challenges before the first
  // Digest one are passed over rather than read as a malformed Digest
  // challenge (a plainly wrong report of a well-formed header), and Basic is
  // answered only when no Digest is offered: over http, Basic to a server
  // that also offers Digest would send the password in the clear.
  std::optional<DigestChallenge> digest;
  bool offers_basic = false;
  for (const auto& [name, value] : first.headers) {
    if (!iequals(name, "WWW-Authenticate") || !visible_ascii(value)) continue;
    for (const std::string& challenge : split_challenges(value)) {
      if (!digest) digest = parse_digest_challenge(challenge);
      if (iequals(auth_scheme(challenge), "basic")) offers_basic = true;
    }
    if (digest) break;
  }
  std::string authorization;
  if (digest) {
    // A fresh challenge (the first, or a new nonce after the kept one went
    // stale) is answered once and kept for the requests that follow.
    KAVRO_RETURN_IF_ERROR(check_digest_challenge(*digest));
    const uint32_t count = keep_digest(*digest, origin);
    KAVRO_ASSIGN_OR_RETURN(authorization, digest_authorization(username_, password_, *digest,
                                                               method, uri, cnonce_(), count));
  } else if (offers_basic && !username_.empty() &&
             first_try_of.authorization != basic_credentials()) {
    // A Basic challenge over http, where nothing was sent before it.
    {
      std::lock_guard<std::mutex> hold(learned_->lock);
      learned_->basic_asked = true;
    }
    authorization = basic_credentials();
  } else {
    // Refused credentials, or a challenge that is not Digest: the 401 goes
    // back as it is. Read as a malformed Digest challenge, a wrong password
    // on a Basic server would be reported as a broken server.
    return first;
  }
  Result<WebdavResponse> second =
      send_once(method, url, body, headers, authorization, false, max_body, unanswered);
  if (second.ok() && second->status != 401) {
    // The credentials just taken go with the next requests' first try.
    std::lock_guard<std::mutex> hold(learned_->lock);
    learned_->first_try_taken = true;
  }
  return second;
}

Result<long> WebdavClient::probe() const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, folder_url_for({}));
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response,
                         send("PROPFIND", url, std::nullopt, {{"Depth", "0"}}));
  return response.status;
}

void WebdavClient::mkcol_quiet(const Names& names) const {
  Result<std::string> url = folder_url_for(names);
  if (!url.ok()) return;
  (void)send("MKCOL", *url, std::nullopt, {});
}

void WebdavClient::make_remote_folder() const {
  // The non-empty segments of the remote path, one folder each.
  size_t levels = 0;
  bool in_segment = false;
  for (const char c : remote_path_) {
    if (c != '/' && !in_segment) ++levels;
    in_segment = c != '/';
  }
  for (size_t level = 1; level <= levels; ++level) {
    Result<std::string> url = folder_href(with_segments({}, level));
    if (url.ok()) (void)send("MKCOL", *url, std::nullopt, {});
  }
}

void WebdavClient::ensure_remote_dirs() const {
  make_remote_folder();
  mkcol_quiet({"notes"});
}

Result<std::optional<std::string>> WebdavClient::get_text(const Names& names) const {
  KAVRO_ASSIGN_OR_RETURN(RemoteFile file, read_file(names));
  return std::move(file.text);
}

Result<RemoteFile> WebdavClient::read_file(const Names& names, uint64_t max_bytes) const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, url_for(names));
  // A cache between here and the server (a proxy, a storage gateway) may
  // answer with a copy older than the server's file.
  Result<WebdavResponse> sent = send_capped(
      "GET", url, std::nullopt, {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}},
      max_bytes);
  if (!sent.ok() && sent.status().code() == StatusCode::kFailedPrecondition) {
    std::string name;
    for (const std::string& part : names) name += (name.empty() ? "" : "/") + part;
    return Status(StatusCode::kFailedPrecondition,
                  "Remote " + name + " is larger than " + std::to_string(max_bytes >> 20) + " MiB");
  }
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response, std::move(sent));
  if (response.status == 404) return RemoteFile{};
  if (response.status != 200) {
    return Status(refusal_code(response.status),
                  "Download failed with status " + std::to_string(response.status));
  }
  RemoteFile file;
  file.version.exists = true;
  file.version.etag = first_header(response.headers, "ETag");
  file.text = std::move(response.body);
  return file;
}

Status WebdavClient::put_text(const Names& names, const std::string& text) const {
  KAVRO_ASSIGN_OR_RETURN(WriteOutcome outcome, put_text_over(names, text, nullptr));
  if (outcome == WriteOutcome::kLocked) return Unavailable("Upload failed with status 423");
  return Status::Ok();
}

Result<WriteOutcome> WebdavClient::put_text_over(const Names& names, const std::string& text,
                                                 const FileVersion* seen, bool* unanswered) const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, url_for(names));
  Headers headers = {{"Content-Type", "application/json; charset=utf-8"}};
  if (seen != nullptr && !seen->exists) {
    headers.emplace_back("If-None-Match", "*");
  } else if (seen != nullptr && seen->etag) {
    headers.emplace_back("If-Match", strong_tag(*seen->etag));
  }
  const bool conditional = headers.size() > 1;
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response,
                         send_capped("PUT", url, text, headers, kMaxOtherAnswerBytes, unanswered));
  if (response.status == 412 && conditional && seen->exists && weak_tag(*seen->etag)) {
    // Refused over a version marked weak: Apache refuses every If-Match
    // within a second of a file's last write, changed or not, so no more
    // than one device a second could write a file, and five devices syncing
    // at once gave up on 3 % of their syncs. The WebDAV If header names the
    // same version, and mod_dav compares it weakly (the tag is the file's
    // size and modification time to the microsecond): asked once more so,
    // the server refuses only a file that changed since the read.
    headers.back() = {"If", "([" + strong_tag(*seen->etag) + "])"};
    KAVRO_ASSIGN_OR_RETURN(
        response, send_capped("PUT", url, text, headers, kMaxOtherAnswerBytes, unanswered));
  }
  if (response.status == 412 && conditional) return WriteOutcome::kRefused;
  // Locked by another upload of the same file (rclone answers so to the
  // second of two at once), or by another program's LOCK: written by
  // nobody, to be read, merged and written again like a 412. Failed, it
  // stopped a third of the syncs of devices that synchronised at the same
  // moment.
  if (response.status == 423) return WriteOutcome::kLocked;
  if (response.status < 200 || response.status > 299) {
    return Status(refusal_code(response.status),
                  "Upload failed with status " + std::to_string(response.status));
  }
  return WriteOutcome::kWritten;
}

Status webdav_test_connection(const WebdavConfig& config,
                              const std::optional<std::string>& password,
                              secrets::SecretStore& secrets, const ClientOptions& options) {
  KAVRO_RETURN_IF_ERROR(validate_url(config.url).status());
  std::string secret;
  if (password && !password->empty()) {
    secret = *password;
  } else {
    KAVRO_ASSIGN_OR_RETURN(secret, stored_password(secrets));
  }
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(secret), options));
  KAVRO_ASSIGN_OR_RETURN(long status, client.probe());
  if (status == 200 || status == 207) return Status::Ok();
  if (status == 401) {
    return Status(StatusCode::kPermissionDenied,
                  "Authentication failed: check the username and app password");
  }
  if (status != 404) {
    return Unavailable("Server responded with status " + std::to_string(status));
  }
  client.make_remote_folder();
  KAVRO_ASSIGN_OR_RETURN(status, client.probe());
  if (status == 200 || status == 207) return Status::Ok();
  return NotFound("Remote directory /" + client.remote_path() +
                  " does not exist and could not be created");
}

}  // namespace kavro::webdav
