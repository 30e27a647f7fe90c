// testing/stale_answer_proxy.h
// A forwarding HTTP server for tests of answers one write behind: it stands
// in front of another server (a private Apache) and passes every request on
// as it came and every answer back, except that after serve_stale_once(path)
// the next GET of that path is answered, without asking the server, with the
// answer the GET before it got: the file as the server held it one write
// earlier, as a cache or a storage gateway without read-after-write gives
// it. With its ETag kept or left out. And it can hold every answer back
// for a while, as a slow link does. Every method is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/status.h"
#include "testing/http_server.h"

namespace kavro::testing {

class StaleAnswerProxy {
 public:
  // Forwards to `target` ("http://127.0.0.1:<port>", no path).
  static Result<std::unique_ptr<StaleAnswerProxy>> start(const std::string& target);

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_->url(); }
  // The next GET of `path` gets the answer kept from the GET before it;
  // without its ETag when `keep_etag` is false.
  void serve_stale_once(const std::string& path, bool keep_etag);
  // How many stale answers went out.
  int stale_answers() const;
  // Every answer from now on goes out `delay` after its request came.
  void delay_answers(std::chrono::milliseconds delay);

 private:
  explicit StaleAnswerProxy(std::string target) : target_(std::move(target)) {}
  CannedResponse answer(const RecordedRequest& request);
  CannedResponse forward(const RecordedRequest& request);

  std::string target_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;                           // guards everything below
  std::map<std::string, CannedResponse> last_get_;  // path -> the last answer to a GET
  std::optional<std::string> stale_path_;
  bool keep_etag_ = true;
  int stale_answers_ = 0;
  std::chrono::milliseconds delay_{0};
};

}  // namespace kavro::testing
