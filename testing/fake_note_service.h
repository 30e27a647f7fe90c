// testing/fake_note_service.h
// A stateful fake of the cloud note service on the loopback HTTP server:
// notes with versions and a change log read through a cursor (the cursor
// text holds '/', ':' and a blank, so its encoding shows), pages of a set
// size, an Operation-Id replay table, media prepare / PUT / finalize checked
// against the upload ticket and the announced SHA-256, a fault script, a
// proxy that rewrites the service's answers, and the request log. Requests need "Authorization:
// Bearer <token>".
//
//   auto service = testing::FakeNoteService::start("tok").value();
//   service->put_note({{"id", "inspiration:a"}, {"text", "from elsewhere"}});
//   service->fail("POST", "^/v1/inspirations$", 2, {.status = 401});
//   ... sync against service->base_url() ...
//   EXPECT_EQ(service->requests().size(), 4u);
//
// Thread-safe; handlers run on the server's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "testing/http_server.h"

namespace kavro::testing {

class FakeNoteService {
 public:
  static Result<std::unique_ptr<FakeNoteService>> start(std::string token);
  ~FakeNoteService();

  std::string base_url() const { return server_->url(); }
  HttpServer& server() { return *server_; }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }

  // Another device's changes: the note as the service keeps it (its version
  // is raised) and an upsert in the log; a delete in the log.
  void put_note(const Json& record);
  void delete_note(const std::string& id);
  // The service loses the note: gone without a change in the log.
  void forget_note(const std::string& id);
  // A raw change appended to the log as given.
  void add_change(const Json& change);
  // The note as kept, or absent.
  std::optional<Json> note(const std::string& id) const;
  // Every note kept, by id.
  std::map<std::string, Json> notes() const;
  // Media finalized so far: {id, file sha256, bytes} per upload.
  std::vector<Json> finalized_media() const;

  void set_page_size(size_t size);
  // The `uploadUrl` the prepare answer names instead of the service's own.
  void set_upload_url(std::optional<std::string> url);
  // A feed page that always says hasMore, with this next cursor (or none;
  // "*" names a new cursor on every page).
  void set_endless_feed(std::optional<std::string> next_cursor);
  // The cursor text after the `n`-th change of the log.
  static std::string cursor_after(size_t n);

  // The `nth` request (from 1, counted from this call) whose method and path
  // (regex search over the target) match gets `response` instead of its answer.
  void fail(const std::string& method, const std::string& pattern, int nth,
            CannedResponse response);
  // A misbehaving peer in front of the service: every request whose method
  // ("*" for any), target and body match (regex searches) gets `response`
  // and never reaches the service, until clear_intercepts().
  void intercept(const std::string& method, const std::string& pattern,
                 const std::string& body_pattern, CannedResponse response);
  void clear_intercepts();
  // A peer in front of the service that lets every request whose method
  // ("*" for any) and target match (regex search) reach the service, then
  // answers with what `rewrite` makes of the service's answer, until
  // clear_intercepts(). Rewrites are kept apart from the replay table: a
  // repeated operation id gets the service's first answer rewritten again.
  using Rewrite = std::function<CannedResponse(const CannedResponse&)>;
  void rewrite(const std::string& method, const std::string& pattern, Rewrite rewrite);
  // The next matching request waits, answered, until release(); wait_held()
  // returns once a request is held.
  void hold(const std::string& method, const std::string& pattern);
  void wait_held();
  void release();

 private:
  explicit FakeNoteService(std::unique_ptr<HttpServer> server, std::string token);
  CannedResponse handle(const RecordedRequest& request);
  CannedResponse route(const RecordedRequest& request);

  struct Fault {
    std::string method;
    std::string pattern;
    int nth;
    int seen = 0;
    CannedResponse response;
  };
  struct Intercept {
    std::string method;
    std::string pattern;
    std::string body_pattern;
    CannedResponse response;
  };
  struct Rewriter {
    std::string method;
    std::string pattern;
    Rewrite rewrite;
  };
  struct Media {
    std::string note;
    std::string file_sha256;
    uint64_t size = 0;
    std::string ticket;
    bool uploaded = false;
    std::string bytes;
  };

  std::unique_ptr<HttpServer> server_;
  const std::string token_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable held_cv_;
  std::map<std::string, Json> notes_;
  std::vector<Json> log_;
  std::map<std::string, CannedResponse> replays_;
  std::map<std::string, Media> media_;
  std::vector<Json> finalized_;
  std::vector<Fault> faults_;
  std::vector<Intercept> intercepts_;
  std::vector<Rewriter> rewriters_;
  size_t page_size_ = 50;
  std::optional<std::string> upload_url_;
  bool endless_ = false;
  std::optional<std::string> endless_next_;
  std::optional<std::pair<std::string, std::string>> hold_;
  bool holding_ = false;
  bool released_ = false;
  int next_media_ = 1;
  int endless_pages_ = 0;
};

}  // namespace kavro::testing
