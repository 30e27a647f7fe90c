// base/http_client.cpp
// The libcurl realisation: one easy handle per call, driven by a multi handle
// so that the idle time-out and the cancel flag are checked between short
// waits. Only this file calls libcurl, opened by the first transfer
// (base/curl_library.h).
#include "base/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/curl_library.h"
#include "base/file_io.h"
#include "base/http_reason.h"
#include "base/os_error.h"
#include "base/thread_cancel.h"
#include "base/tls_trust.h"
#include "base/unique_fd.h"

namespace kavro {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* handle) const { curl->curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps the easy handle in the multi handle for one transfer.
class Attached {
 public:
  Attached(const CurlLibrary* curl, CURLM* multi, CURL* easy)
      : curl_(curl), multi_(multi), easy_(easy) {
    ok_ = curl->curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) curl_->curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  const CurlLibrary* curl_;
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

Status cap_error(uint64_t cap) {
  return FailedPrecondition("the response body is larger than the limit of " + std::to_string(cap) +
                            " bytes");
}

// The state of one transfer, shared with libcurl's callbacks.
class Transfer {
 public:
  Transfer(const HttpClientOptions& options, const HttpSink& sink, const CurlLibrary* curl,
           CURL* easy, bool head_only)
      : options_(options),
        sink_(sink),
        curl_(curl),
        easy_(easy),
        head_only_(head_only),
        last_activity_(SteadyClock::now()) {}

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    const size_t length = size * count;
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, length)) ? length : 0;
  }
  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_piece(std::string_view(data, size * count));
  }
  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(self);
    if (down != t->seen_down_ || up != t->seen_up_) {
      t->seen_down_ = down;
      t->seen_up_ = up;
      t->last_activity_ = SteadyClock::now();
    }
    return 0;
  }

  // Fails the transfer from outside the callbacks (time-out, cancel).
  void fail(HttpStage stage, Status error) {
    if (stage_ == HttpStage::kOk) {
      stage_ = stage;
      error_ = std::move(error);
    }
  }
  bool failed() const { return stage_ != HttpStage::kOk; }
  void mark_timeout() { failure_ = HttpFailure::kTimeout; }
  bool head_delivered() const { return head_.has_value(); }
  SteadyClock::time_point last_activity() const { return last_activity_; }

  // The outcome once libcurl finished with `code`.
  HttpOutcome finish(CURLcode code, const char* error_buffer) {
    if (!failed() && code != CURLE_OK) {
      std::string text = error_buffer[0] != '\0' ? error_buffer : curl_->curl_easy_strerror(code);
      StatusCode status_code = StatusCode::kUnavailable;
      failure_ = HttpFailure::kOther;
      if (code == CURLE_OPERATION_TIMEDOUT) {
        status_code = StatusCode::kDeadlineExceeded;
        failure_ = HttpFailure::kTimeout;
      }
      if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
          code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR ||
          code == CURLE_PEER_FAILED_VERIFICATION) {
        failure_ = HttpFailure::kConnect;
      }
      if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        status_code = StatusCode::kInvalidArgument;
      }
      fail(head_delivered() ? HttpStage::kBody : HttpStage::kRequest, Status(status_code, text));
    }
    if (!failed() && !head_delivered()) deliver_head();
    // The bytes of the request written to the connection so far (its head
    // and what of its body went with it), over every request of the transfer.
    long request_bytes = 0;
    curl_->curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
    HttpOutcome outcome;
    outcome.sent = request_bytes > 0 || head_delivered();
    outcome.stage = stage_;
    outcome.failure = failed() ? failure_ : HttpFailure::kNone;
    outcome.error = error_;
    outcome.head = head_;
    outcome.body_bytes = body_bytes_;
    return outcome;
  }

 private:
  // False stops the transfer.
  bool header_line(std::string_view line) {
    last_activity_ = SteadyClock::now();
    line = trim(line);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (an interim one, a redirect or the final one).
      status_ = 0;
      reason_.clear();
      headers_.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        status_ = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
        if (sp2 != std::string_view::npos) reason_ = std::string(trim(rest.substr(sp2 + 1)));
      }
      return true;
    }
    if (line.empty()) {
      if (status_ >= 100 && status_ < 200) return true;  // interim: the real one follows
      if (is_followed_redirect()) return true;
      return deliver_head();
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
    }
    return true;
  }

  bool is_followed_redirect() const {
    if (!options_.follow_redirects) return false;
    const bool redirect = status_ == 300 || status_ == 301 || status_ == 302 || status_ == 303 ||
                          status_ == 307 || status_ == 308;
    if (!redirect) return false;
    return std::any_of(headers_.begin(), headers_.end(),
                       [](const auto& h) { return iequals(h.first, "Location"); });
  }

  // Builds the final head and hands it to the sink; false when refused.
  bool deliver_head() {
    if (head_) return true;
    HttpResponseHead head;
    head.status = status_;
    if (head.status == 0) curl_->curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head.status);
    head.reason = reason_;
    char* url = nullptr;
    if (curl_->curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
        url != nullptr) {
      head.url = url;
    }
    head.headers = headers_;
    if (auto length = head.header("Content-Length")) head.content_length = parse_length(*length);
    head_ = head;
    // The answer to a HEAD request has no body: its Content-Length is the
    // size of the resource, which a HEAD is there to learn without reading.
    if (options_.max_body_bytes && head.content_length && !head_only_ &&
        *head.content_length > *options_.max_body_bytes) {
      fail(HttpStage::kBody, cap_error(*options_.max_body_bytes));
      return false;
    }
    if (sink_.on_head) {
      Status accepted = sink_.on_head(*head_);
      if (!accepted.ok()) {
        fail(HttpStage::kStatus, std::move(accepted));
        return false;
      }
    }
    return true;
  }

  size_t body_piece(std::string_view piece) {
    last_activity_ = SteadyClock::now();
    if (failed()) return 0;
    if (!head_delivered() && !deliver_head()) return 0;
    if (options_.max_body_bytes && body_bytes_ + piece.size() > *options_.max_body_bytes) {
      fail(HttpStage::kBody, cap_error(*options_.max_body_bytes));
      return 0;
    }
    if (sink_.on_body) {
      Status taken = sink_.on_body(piece);
      if (!taken.ok()) {
        fail(HttpStage::kWrite, std::move(taken));
        return 0;
      }
    }
    body_bytes_ += piece.size();
    return piece.size();
  }

  const HttpClientOptions& options_;
  const HttpSink& sink_;
  const CurlLibrary* curl_;
  CURL* easy_;
  bool head_only_;  // a HEAD request
  SteadyClock::time_point last_activity_;
  curl_off_t seen_down_ = 0;
  curl_off_t seen_up_ = 0;
  // The response whose head is being read.
  long status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;

  std::optional<HttpResponseHead> head_;
  uint64_t body_bytes_ = 0;
  HttpStage stage_ = HttpStage::kOk;
  Status error_;
  HttpFailure failure_ = HttpFailure::kOther;
};

}  // namespace

std::optional<std::string> first_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  return first_header(headers, name);
}

std::string http_status_text(const HttpResponseHead& head) {
  std::string reason = head.reason.empty() ? standard_reason(head.status) : head.reason;
  std::string text = "HTTP status " + std::to_string(head.status);
  if (!reason.empty()) text += " " + reason;
  return text + " for " + head.url;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpOutcome HttpClient::transfer(const HttpRequest& request, const HttpSink& sink) const {
  HttpOutcome broken;
  broken.stage = HttpStage::kRequest;
  Result<const CurlLibrary*> library = curl_library();
  if (!library.ok()) {
    broken.error = library.status();
    return broken;
  }
  const CurlLibrary* curl = *library;
  Easy easy(curl->curl_easy_init(), EasyDeleter{curl});
  Multi multi(curl->curl_multi_init(), MultiDeleter{curl});
  if (!easy || !multi) {
    broken.error = Error("cannot set up an HTTP transfer");
    return broken;
  }
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer t(options_, sink, curl, h, request.method == "HEAD");

  if (request.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    broken.error = InvalidArgument("invalid URL: it holds a line break or NUL");
    return broken;
  }
  UniqueFd body_fd;
  struct FileBody {
    int fd = -1;
    uint64_t left = 0;
    static size_t read(char* buffer, size_t size, size_t count, void* self) {
      auto* body = static_cast<FileBody*>(self);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, body->left));
      if (want == 0) return 0;
      const ssize_t got = retry_on_eintr([&] { return ::read(body->fd, buffer, want); });
      if (got < 0) return CURL_READFUNC_ABORT;
      body->left -= static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  } file_body;
  if (request.body_file) {
    const int fd = ::open(request.body_file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      broken.error = os_error(errno);
      return broken;
    }
    body_fd.reset(fd);
    file_body.fd = fd;
    file_body.left = request.body_file->length;
  }
  Slist headers(nullptr, SlistDeleter{curl});
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    // libcurl passes line breaks through, which would let a value add
    // headers of its own.
    const auto unsafe = [](std::string_view s) {
      return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (unsafe(name) || unsafe(value)) {
      broken.error = InvalidArgument("invalid HTTP header `" +
                                     (unsafe(name) ? std::string("(unnamed)") : name) +
                                     "`: it holds a line break or NUL");
      return broken;
    }
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Expect:" with nothing after the colon removes libcurl's own header.
  if (!options_.expect_continue) lines.push_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl->curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      broken.error = Error("cannot set up an HTTP transfer");
      return broken;
    }
    (void)headers.release();
    headers.reset(grown);
  }

  curl->curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl->curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl->curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl->curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl->curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.user_agent.empty()) {
    curl->curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (options_.connect_timeout.count() > 0) {
    curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.total_timeout.count() > 0) {
    curl->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(options_.total_timeout.count()));
  }
  if (options_.proxy) curl->curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
  Slist connect_to(nullptr, SlistDeleter{curl});
  if (options_.connect_to) {
    // "::HOST:PORT": any host and port of the URL goes there.
    connect_to.reset(curl->curl_slist_append(nullptr, ("::" + *options_.connect_to).c_str()));
    if (!connect_to) {
      broken.error = Error("cannot set up an HTTP transfer");
      return broken;
    }
    curl->curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  // The program's one trust rule (base/tls_trust.h).
  const TlsTrust trust = tls_trust(options_.ca_file);
  if (trust.only_file) {
    curl->curl_easy_setopt(h, CURLOPT_CAINFO, trust.only_file->c_str());
    curl->curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (trust.bundle) curl->curl_easy_setopt(h, CURLOPT_CAINFO, trust.bundle->c_str());
  if (trust.folder) curl->curl_easy_setopt(h, CURLOPT_CAPATH, trust.folder->c_str());
  if (!options_.verify_tls) {
    curl->curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl->curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (headers) curl->curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    curl->curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl->curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body_file) {
    curl->curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl->curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                           static_cast<curl_off_t>(request.body_file->length));
    curl->curl_easy_setopt(h, CURLOPT_READFUNCTION, &FileBody::read);
    curl->curl_easy_setopt(h, CURLOPT_READDATA, &file_body);
    curl->curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
    curl->curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl->curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl->curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl->curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl->curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl->curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl->curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl->curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  Attached attached(curl, multi.get(), h);
  if (!attached.ok()) {
    broken.error = Error("cannot set up an HTTP transfer");
    return broken;
  }
  CURLcode result = CURLE_OK;
  const SteadyClock::time_point started = SteadyClock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl->curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      t.fail(HttpStage::kRequest, Error(curl->curl_multi_strerror(mc)));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl->curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (t.failed()) break;
    if ((request.cancel != nullptr && request.cancel->load()) || thread_cancel_requested()) {
      t.fail(t.head_delivered() ? HttpStage::kBody : HttpStage::kRequest,
             Cancelled("the transfer was cancelled"));
      break;
    }
    int wait_ms = 100;
    if (options_.head_timeout.count() > 0 && !t.head_delivered()) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
      if (waited >= options_.head_timeout) {
        t.mark_timeout();
        t.fail(HttpStage::kRequest,
               Status(StatusCode::kDeadlineExceeded,
                      "no response head within " + millis_text(options_.head_timeout)));
        break;
      }
      wait_ms = static_cast<int>(
          std::min<int64_t>(wait_ms, (options_.head_timeout - waited).count() + 1));
    }
    if (options_.idle_timeout.count() > 0) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                              t.last_activity());
      if (idle >= options_.idle_timeout) {
        t.mark_timeout();
        t.fail(t.head_delivered() ? HttpStage::kBody : HttpStage::kRequest,
               Status(StatusCode::kDeadlineExceeded,
                      "no data received for " + millis_text(options_.idle_timeout)));
        break;
      }
      wait_ms =
          static_cast<int>(std::min<int64_t>(wait_ms, (options_.idle_timeout - idle).count() + 1));
    }
    curl->curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  return t.finish(result, error_buffer);
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request) const {
  HttpFailure failure = HttpFailure::kNone;
  return fetch(request, failure);
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, HttpFailure& failure) const {
  std::string body;
  HttpSink sink;
  sink.on_body = [&body](std::string_view piece) {
    body.append(piece);
    return Status::Ok();
  };
  HttpOutcome outcome = transfer(request, sink);
  failure = outcome.failure;
  if (!outcome.ok()) return outcome.error;
  return HttpResponse{std::move(*outcome.head), std::move(body)};
}

namespace {

std::atomic<uint64_t> part_sequence{0};

}  // namespace

HttpOutcome HttpClient::download_to_file(const HttpRequest& request, const fs::path& target,
                                         const DownloadOptions& options) const {
  HttpOutcome refused;
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    refused.stage = HttpStage::kWrite;
    refused.error = InvalidArgument("the target has no file name: " + target.string());
    return refused;
  }
  const fs::path folder = target.parent_path();
  const fs::path part = folder / (name.string() + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(part_sequence.fetch_add(1)) + ".part");
  UniqueFd fd;
  bool created = false;
  std::optional<HttpStage> stage_override;
  std::optional<uint64_t> total;
  uint64_t received = 0;

  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead& head) -> Status {
    if (options.fail_on_error_status && head.is_error()) return Error(http_status_text(head));
    total = head.content_length;
    if (options.create_folder && !folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        stage_override = HttpStage::kFolder;
        return os_error(ec);
      }
    }
    Result<UniqueFd> made = create_fresh(part, static_cast<mode_t>(options.mode));
    if (!made.ok()) {
      stage_override = HttpStage::kWrite;
      return made.status();
    }
    fd = std::move(made).value();
    created = true;
    return Status::Ok();
  };
  sink.on_body = [&](std::string_view piece) -> Status {
    KAVRO_RETURN_IF_ERROR(write_all(fd.get(), piece));
    received += piece.size();
    if (options.on_progress) options.on_progress(received, total);
    return Status::Ok();
  };

  HttpOutcome outcome = transfer(request, sink);
  if (stage_override && !outcome.ok()) outcome.stage = *stage_override;
  if (outcome.ok() && !fd.valid()) {
    // A head without a body callback (HEAD requests): nothing to write.
    outcome.stage = HttpStage::kWrite;
    outcome.error = FailedPrecondition("the response has no body to save");
  }
  if (outcome.ok()) {
    if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) {
      outcome.stage = HttpStage::kWrite;
      outcome.error = os_error(errno);
    } else if (Status closed = fd.close(); !closed.ok()) {
      outcome.stage = HttpStage::kWrite;
      outcome.error = std::move(closed);
    } else if (::rename(part.c_str(), target.c_str()) != 0) {
      outcome.stage = HttpStage::kWrite;
      outcome.error = os_error(errno);
    } else {
      sync_folder(folder);
      return outcome;
    }
  }
  fd.reset();
  if (created) (void)::unlink(part.c_str());
  return outcome;
}

}  // namespace kavro
