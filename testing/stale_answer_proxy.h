// testing/stale_answer_proxy.h
// A forwarding HTTP server for tests of answers one write behind: it stands
// in front of another server (a private Apache) and passes every request on
// as it came and every answer back, except that after serve_stale_once(path)
// the next GET of that path is answered, without asking the server, with the
// answer the GET before it got: the file as the server held it one write
// earlier, as a cache or a storage gateway without read-after-write gives
// it. With its ETag kept or left out. And it can hold every answer back
// for a while, as a slow link does, and bring the faults a sync must live
// through: a request answered with an error, a read cut short, a request
// whose answer never comes (the connection dropped before or after the
// server took it, with a hook run at that moment: a test kills its client
// there). Paths of these faults are matched by their ending. Every method
// is thread-safe; the hook runs on the proxy's one thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // The next `times` requests of `method` whose path ends with `suffix` are
  // answered with `status` without reaching the server.
  void answer_with(const std::string& method, const std::string& suffix, int status, int times = 1);
  // The next `times` GETs whose path ends with `suffix` get the first half of
  // the server's answer, complete as far as HTTP goes (a file read while
  // another client writes it); 0 ends it.
  void cut_reads(const std::string& suffix, int times);
  // The next request of `method` whose path ends with `suffix` gets no
  // answer: the connection is dropped once the server took it (answered
  // 2xx; another answer goes out as it is, and the next such request is
  // tried) when `reaches_server`, before it reached the server otherwise.
  // `then` runs just before the drop.
  void drop(const std::string& method, const std::string& suffix, bool reaches_server,
            std::function<void()> then = {});
  // How many of the faults above went out.
  int faults() const;

 private:
  explicit StaleAnswerProxy(std::string target) : target_(std::move(target)) {}
  CannedResponse answer(const RecordedRequest& request);
  CannedResponse forward(const RecordedRequest& request);
  CannedResponse pass_on(const RecordedRequest& request);

  struct Fault {
    std::string method;  // empty: GET, for cut reads
    std::string suffix;
    enum class Kind { kAnswer, kCut, kDropBefore, kDropAfter } kind;
    int status = 0;
    int times = 1;
    std::function<void()> then;
  };

  std::string target_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;                           // guards everything below
  std::map<std::string, CannedResponse> last_get_;  // path -> the last answer to a GET
  std::optional<std::string> stale_path_;
  bool keep_etag_ = true;
  int stale_answers_ = 0;
  std::chrono::milliseconds delay_{0};
  std::vector<Fault> faults_;
  int faults_out_ = 0;
};

}  // namespace kavro::testing
