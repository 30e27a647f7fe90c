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

void StaleAnswerProxy::answer_with(const std::string& method, const std::string& suffix, int status,
                                   int times) {
  std::lock_guard lock(mu_);
  faults_.push_back({method, suffix, Fault::Kind::kAnswer, status, times, {}});
}

void StaleAnswerProxy::cut_reads(const std::string& suffix, int times) {
  std::lock_guard lock(mu_);
  std::erase_if(faults_,
                [&](const Fault& f) { return f.kind == Fault::Kind::kCut && f.suffix == suffix; });
  if (times > 0) faults_.push_back({"GET", suffix, Fault::Kind::kCut, 0, times, {}});
}

void StaleAnswerProxy::drop(const std::string& method, const std::string& suffix,
                            bool reaches_server, std::function<void()> then) {
  std::lock_guard lock(mu_);
  faults_.push_back({method, suffix,
                     reaches_server ? Fault::Kind::kDropAfter : Fault::Kind::kDropBefore, 0, 1,
                     std::move(then)});
}

int StaleAnswerProxy::faults() const {
  std::lock_guard lock(mu_);
  return faults_out_;
}

CannedResponse StaleAnswerProxy::answer(const RecordedRequest& request) {
  CannedResponse out = pass_on(request);
  std::lock_guard lock(mu_);
  out.head_delay = delay_;
  return out;
}

// The faults first: the first one set for the request, used up once its
// times are.
CannedResponse StaleAnswerProxy::pass_on(const RecordedRequest& request) {
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method != request.method || !request.path.ends_with(it->suffix)) continue;
      fault = *it;
      if (--it->times == 0) faults_.erase(it);
      ++faults_out_;
      break;
    }
  }
  if (!fault) return forward(request);
  switch (fault->kind) {
    case Fault::Kind::kAnswer:
      return CannedResponse{.status = fault->status};
    case Fault::Kind::kCut: {
      CannedResponse out = forward(request);
      out.body.resize(out.body.size() / 2);
      return out;
    }
    case Fault::Kind::kDropBefore:
      if (fault->then) fault->then();
      return CannedResponse{.drop_connection = true};
    case Fault::Kind::kDropAfter: {
      CannedResponse out = forward(request);
      if (out.status / 100 != 2) {  // not taken (a refused condition): later
        std::lock_guard lock(mu_);
        faults_.insert(faults_.begin(), *fault);
        --faults_out_;
        return out;
      }
      if (fault->then) fault->then();
      return CannedResponse{.drop_connection = true};
    }
  }
  return forward(request);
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
