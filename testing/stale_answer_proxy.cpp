// testing/stale_answer_proxy.cpp
#include "testing/stale_answer_proxy.h"

#include <strings.h>

#include "base/http_client.h"

namespace kavro::testing {
namespace {

// Headers that belong to one connection, not to the request or answer.
bool hop_by_hop(const std::string& name) {
  for (const char* hop :
       {"Host", "Content-Length", "Connection", "Transfer-Encoding", "Expect", "Keep-Alive"}) {
    if (strcasecmp(name.c_str(), hop) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<StaleAnswerProxy>> StaleAnswerProxy::start(const std::string& target) {
  std::unique_ptr<StaleAnswerProxy> proxy(new StaleAnswerProxy(target));
  KAVRO_ASSIGN_OR_RETURN(proxy->server_, HttpServer::start());
  proxy->server_->fallback(
      [p = proxy.get()](const RecordedRequest& request) { return p->answer(request); });
  return proxy;
}

void StaleAnswerProxy::serve_stale_once(const std::string& path, bool keep_etag) {
  std::lock_guard lock(mu_);
  stale_path_ = path;
  keep_etag_ = keep_etag;
}

int StaleAnswerProxy::stale_answers() const {
  std::lock_guard lock(mu_);
  return stale_answers_;
}

void StaleAnswerProxy::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

CannedResponse StaleAnswerProxy::answer(const RecordedRequest& request) {
  CannedResponse out = forward(request);
  std::lock_guard lock(mu_);
  out.head_delay = delay_;
  return out;
}

CannedResponse StaleAnswerProxy::forward(const RecordedRequest& request) {
  {
    std::lock_guard lock(mu_);
    auto kept = last_get_.find(request.path);
    if (request.method == "GET" && stale_path_ == request.path && kept != last_get_.end()) {
      stale_path_.reset();
      ++stale_answers_;
      CannedResponse stale = kept->second;
      if (!keep_etag_) {
        std::erase_if(stale.headers,
                      [](const auto& h) { return strcasecmp(h.first.c_str(), "ETag") == 0; });
      }
      return stale;
    }
  }
  HttpRequest forwarded;
  forwarded.method = request.method;
  forwarded.url = target_ + request.target;
  for (const auto& header : request.headers) {
    if (!hop_by_hop(header.first)) forwarded.headers.push_back(header);
  }
  if (!request.body.empty() || request.method == "PUT") forwarded.body = request.body;
  HttpClientOptions options;
  options.follow_redirects = false;
  options.proxy = "";
  options.expect_continue = false;
  Result<HttpResponse> got = HttpClient(options).fetch(forwarded);
  if (!got.ok()) return CannedResponse{.status = 502, .body = got.error()};
  CannedResponse out{.status = static_cast<int>(got->head.status), .body = std::move(got->body)};
  for (const auto& header : got->head.headers) {
    if (!hop_by_hop(header.first)) out.headers.push_back(header);
  }
  if (request.method == "GET") {
    std::lock_guard lock(mu_);
    last_get_[request.path] = out;
  }
  return out;
}

}  // namespace kavro::testing
