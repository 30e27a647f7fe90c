// testing/fake_note_service.cpp
#include "testing/fake_note_service.h"

#include <regex>

#include "base/encoding.h"
#include "base/hashing.h"

namespace kavro::testing {
namespace {

CannedResponse json_answer(int status, const Json& body) {
  return CannedResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// The body is {"error":{"code":...,"details":...}}, and "details" is left out when it is null,
// which is the default.
CannedResponse error_answer(int status, const std::string& code, Json details = nullptr) {
  Json error{{"code", code}};
  if (!details.is_null()) error["details"] = std::move(details);
  return json_answer(status, Json{{"error", error}});
}

// This returns the percent-decoded value of the first `key=` parameter. Missing query, missing key
// and failed decoding all give "", the same as an empty value. Example:
// "/v1/sync?cursor=log%2F3%3A%20end" with key "cursor" gives "log/3: end".
std::string query_value(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  const std::string prefix = key + "=";
  size_t at = 0;
  // Using `<=` lets a trailing empty part be checked; after the last part, `at` steps past the end
  // and the loop stops.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    // This is a starts-with test on each part, so "cursor=" does not match "xcursor=1".
    if (part.rfind(prefix, 0) == 0) {
      Result<std::string> decoded = percent_decode(part.substr(prefix.size()));
      return decoded.ok() ? *decoded : "";
    }
    at = end + 1;
  }
  return "";
}

// n % 50 keeps the seconds within 10–59, always two digits: n=3 and n=53 both give
// "2026-01-01T00:00:13.000Z".
std::string stamp(size_t n) { return "2026-01-01T00:00:" + std::to_string(10 + n % 50) + ".000Z"; }

}  // namespace

Result<std::unique_ptr<FakeNoteService>> FakeNoteService::start(std::string token) {
  Result<std::unique_ptr<HttpServer>> server = HttpServer::start();
  if (!server.ok()) return server.status();
  std::unique_ptr<FakeNoteService> service(
      new FakeNoteService(std::move(server).value(), std::move(token)));
  FakeNoteService* raw = service.get();
  // The raw pointer stays valid because the destructor stops the server before the service's
  // members go away.
  raw->server_->fallback([raw](const RecordedRequest& r) { return raw->handle(r); });
  return service;
}

FakeNoteService::FakeNoteService(std::unique_ptr<HttpServer> server, std::string token)
    : server_(std::move(server)), token_(std::move(token)) {}

FakeNoteService::~FakeNoteService() {
  // release() first wakes any request parked by hold(), so it can finish before the server is torn
  // down.
  release();
  server_.reset();
}

// The result is the format that route() parses back with kCursor. `n` is the index of the next log
// entry, so cursor_after(4) makes the next sync start at log_[4].
std::string FakeNoteService::cursor_after(size_t n) { return "log/" + std::to_string(n) + ": end"; }

void FakeNoteService::put_note(const Json& record) {
  std::lock_guard lock(mu_);
  const std::string id = record.value("id", "");
  Json kept = record;
  // A known id gets its stored version plus one and a new id gets 1; any version in `record` is
  // overwritten. A record without "id" is kept under "".
  const int64_t version = notes_.count(id) ? notes_[id].value("version", 0) + 1 : 1;
  kept["version"] = version;
  notes_[id] = kept;
  log_.push_back(Json{{"op", "upsert"},
                      {"entityType", "inspiration"},
                      {"entityId", id},
                      {"version", version},
                      {"at", stamp(log_.size())}});
}

void FakeNoteService::delete_note(const std::string& id) {
  std::lock_guard lock(mu_);
  // The delete is logged with the stored version plus one; if the note is absent it is logged with
  // version 1.
  const int64_t version = notes_.count(id) ? notes_[id].value("version", 0) + 1 : 1;
  notes_.erase(id);
  log_.push_back(Json{{"op", "delete"},
                      {"entityType", "inspiration"},
                      {"entityId", id},
                      {"version", version},
                      {"at", stamp(log_.size())}});
}

void FakeNoteService::forget_note(const std::string& id) {
  std::lock_guard lock(mu_);
  // No log entry is made, so sync clients never hear of this removal.
  notes_.erase(id);
}

void FakeNoteService::add_change(const Json& change) {
  std::lock_guard lock(mu_);
  log_.push_back(change);
}

std::optional<Json> FakeNoteService::note(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = notes_.find(id);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Json> FakeNoteService::notes() const {
  std::lock_guard lock(mu_);
  return notes_;
}

std::vector<Json> FakeNoteService::finalized_media() const {
  std::lock_guard lock(mu_);
  return finalized_;
}

void FakeNoteService::set_page_size(size_t size) {
  std::lock_guard lock(mu_);
  page_size_ = size;
}

void FakeNoteService::set_upload_url(std::optional<std::string> url) {
  std::lock_guard lock(mu_);
  upload_url_ = std::move(url);
}

void FakeNoteService::set_endless_feed(std::optional<std::string> next_cursor) {
  std::lock_guard lock(mu_);
  // From here on, sync answers with empty pages and hasMore true. The cursor "*" yields "page/1",
  // "page/2" and so on, any other value is repeated as is, and nullopt leaves nextCursor out.
  endless_ = true;
  endless_next_ = std::move(next_cursor);
}

void FakeNoteService::fail(const std::string& method, const std::string& pattern, int nth,
                           CannedResponse response) {
  std::lock_guard lock(mu_);
  // `nth` counts matching requests from 1, and only that one gets `response`. The method must
  // match exactly; "*" is not special here.
  faults_.push_back(Fault{method, pattern, nth, 0, std::move(response)});
}

void FakeNoteService::intercept(const std::string& method, const std::string& pattern,
                                const std::string& body_pattern, CannedResponse response) {
  std::lock_guard lock(mu_);
  // Intercepts answer before the token check and before any state change; "*" matches any method,
  // and an empty body pattern matches any body.
  intercepts_.push_back(Intercept{method, pattern, body_pattern, std::move(response)});
}

void FakeNoteService::rewrite(const std::string& method, const std::string& pattern,
                              Rewrite rewrite) {
  std::lock_guard lock(mu_);
  rewriters_.push_back(Rewriter{method, pattern, std::move(rewrite)});
}

void FakeNoteService::clear_intercepts() {
  std::lock_guard lock(mu_);
  // Faults and a pending hold are left as they are.
  intercepts_.clear();
  rewriters_.clear();
}

void FakeNoteService::hold(const std::string& method, const std::string& pattern) {
  std::lock_guard lock(mu_);
  hold_ = std::make_pair(method, pattern);
  // Only one hold is armed at a time; re-arming drops the previous one and resets both flags.
  holding_ = false;
  released_ = false;
}

void FakeNoteService::wait_held() {
  std::unique_lock lock(mu_);
  // This has no time limit, so it blocks until some request matching hold() arrives.
  held_cv_.wait(lock, [this] { return holding_; });
}

void FakeNoteService::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  held_cv_.notify_all();
}

CannedResponse FakeNoteService::handle(const RecordedRequest& request) {
  CannedResponse answer;
  {
    std::unique_lock lock(mu_);
    for (const Intercept& peer : intercepts_) {
      if ((peer.method == "*" || peer.method == request.method) &&
          std::regex_search(request.target, std::regex(peer.pattern)) &&
          std::regex_search(request.body, std::regex(peer.body_pattern))) {
        return peer.response;
      }
    }
    for (Fault& fault : faults_) {
      if (fault.method != request.method ||
          !std::regex_search(request.target, std::regex(fault.pattern))) {
        continue;
      }
      // `seen` counts only matching requests. With nth=2, the first passes, the second gets the
      // canned answer, and the third and later pass again.
      if (++fault.seen == fault.nth) return fault.response;
    }
    answer = route(request);
    for (const Rewriter& proxy : rewriters_) {
      if ((proxy.method == "*" || proxy.method == request.method) &&
          std::regex_search(request.target, std::regex(proxy.pattern))) {
        answer = proxy.rewrite(answer);
        break;
      }
    }
    // The hold takes effect after route() has already changed state, so the test can see the
    // server committed while the client still waits for its answer.
    if (hold_ && hold_->first == request.method &&
        std::regex_search(request.target, std::regex(hold_->second))) {
      hold_.reset();
      holding_ = true;
      held_cv_.notify_all();
      // Waiting releases mu_, so other requests and the test's own calls carry on while this one
      // is parked.
      held_cv_.wait(lock, [this] { return released_; });
    }
  }
  return answer;
}

// Called with mu_ held.
CannedResponse FakeNoteService::route(const RecordedRequest& request) {
  // Every routed request needs the exact bearer token; intercepted and faulted requests never
  // reach this check.
  if (request.header("Authorization") != "Bearer " + token_) {
    return error_answer(401, "unauthorized");
  }
  const std::string& method = request.method;
  const std::string& path = request.path;
  std::smatch m;
  const std::optional<std::string> operation = request.header("Operation-Id");
  if (operation) {
    // The lookup comes before any path matching, so a repeated Operation-Id gets the stored answer
    // for any path. Only answers passed through `remember` are stored: successful creates, PATCH,
    // DELETE and prepare, plus version conflicts.
    if (auto it = replays_.find(*operation); it != replays_.end()) return it->second;
  }
  const auto remember = [&](CannedResponse response) {
    if (operation) replays_[*operation] = response;
    return response;
  };
  const auto log_change = [&](const std::string& op, const std::string& id, int64_t version) {
    log_.push_back(Json{{"op", op},
                        {"entityType", "inspiration"},
                        {"entityId", id},
                        {"version", version},
                        {"at", stamp(log_.size())}});
  };

  if (method == "POST" && path == "/v1/inspirations") {
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
    // so yields 400.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
      return error_answer(400, "bad_request");
    }
    const std::string id = body["id"];
    if (notes_.count(id)) return error_answer(409, "exists", {{"current_record", notes_[id]}});
    body["version"] = 1;
    notes_[id] = body;
    log_change("upsert", id, 1);
    return remember(json_answer(201, body));
  }
  static const std::regex kNote("^/v1/inspirations/([^/]+)$");
  if (std::regex_match(path, m, kNote)) {
    const std::string id = m[1];
    auto it = notes_.find(id);
    if (method == "GET") {
      if (it == notes_.end()) return error_answer(404, "not_found");
      return json_answer(200, it->second);
    }
    if (method == "PATCH") {
      if (it == notes_.end()) return error_answer(404, "not_found");
      Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object()) return error_answer(400, "bad_request");
      // A missing baseVersion reads as -1, which never equals a stored version. Example: stored 3
      // and baseVersion 3 merge the body and store version 4.
      if (body.value("baseVersion", int64_t{-1}) != it->second.value("version", int64_t{0})) {
        return remember(error_answer(409, "version_conflict", {{"current_record", it->second}}));
      }
      body.erase("baseVersion");
      // The merge is shallow: each top-level key of the body replaces the stored one.
      for (const auto& [key, value] : body.items()) it->second[key] = value;
      const int64_t version = it->second.value("version", int64_t{0}) + 1;
      it->second["version"] = version;
      log_change("upsert", id, version);
      return remember(json_answer(200, it->second));
    }
    if (method == "DELETE") {
      // Deleting an absent note succeeds without a log entry.
      if (it == notes_.end()) return remember(CannedResponse{.status = 204});
      const std::string base = query_value(request.target, "baseVersion");
      // baseVersion comes from the query and is compared as text, so "03" does not match version
      // 3.
      if (base != std::to_string(it->second.value("version", int64_t{0}))) {
        return remember(error_answer(409, "version_conflict", {{"currentRecord", it->second}}));
      }
      const int64_t version = it->second.value("version", int64_t{0}) + 1;
      notes_.erase(it);
      log_change("delete", id, version);
      return remember(CannedResponse{.status = 204});
    }
  }
  if (method == "GET" && path == "/v1/sync") {
    if (endless_) {
      Json page{{"changes", Json::array()}, {"hasMore", true}};
      ++endless_pages_;
      if (endless_next_) {
        page["nextCursor"] =
            *endless_next_ == "*" ? "page/" + std::to_string(endless_pages_) : *endless_next_;
      }
      return json_answer(200, page);
    }
    // Example: with 7 log entries, page size 5 and no cursor, this sends entries 0–4 with "log/5:
    // end" and hasMore true; the next call sends 5–6 with "log/7: end" and hasMore false.
    size_t from = 0;
    const std::string cursor = query_value(request.target, "cursor");
    if (!cursor.empty()) {
      static const std::regex kCursor("^log/([0-9]+): end$");
      std::smatch c;
      if (!std::regex_match(cursor, c, kCursor)) return error_answer(400, "bad_cursor");
      from = std::stoul(c[1]);
    }
    Json changes = Json::array();
    size_t at = from;
    // With page size 0 no entries go out, the cursor stays put, and hasMore stays true while
    // entries remain.
    for (; at < log_.size() && changes.size() < page_size_; ++at) changes.push_back(log_[at]);
    return json_answer(200, Json{{"changes", changes},
                                 {"nextCursor", cursor_after(at)},
                                 {"hasMore", at < log_.size()}});
  }
  static const std::regex kPrepare("^/v1/inspirations/([^/]+)/media/prepare$");
  if (method == "POST" && std::regex_match(path, m, kPrepare)) {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return error_answer(400, "bad_request");
    // Ids run m0, m1 and so on and are never reused; a prepare rejected with 400 uses up no
    // number.
    const std::string media_id = "m" + std::to_string(next_media_++);
    // The expected hash and size come from the request; when they are missing they are "" and 0.
    Media media{m[1],
                body.value("sha256", ""),
                body.value("size_bytes", uint64_t{0}),
                "ticket-" + media_id,
                false,
                ""};
    media_[media_id] = media;
    return remember(
        json_answer(200, Json{{"mediaId", media_id},
                              {"uploadUrl", upload_url_.value_or("/v1/uploads/" + media_id)},
                              {"uploadTicket", media.ticket}}));
  }
  static const std::regex kUpload("^/v1/uploads/([^/]+)$");
  if (method == "PUT" && std::regex_match(path, m, kUpload)) {
    auto it = media_.find(m[1]);
    if (it == media_.end()) return error_answer(404, "not_found");
    if (request.header("X-Upload-Ticket") != it->second.ticket) {
      return error_answer(403, "bad_ticket");
    }
    // A wrong hash and a wrong length get the same error code.
    if (sha256_hex(request.body) != it->second.file_sha256 ||
        request.body.size() != it->second.size) {
      return error_answer(400, "sha256_mismatch");
    }
    // Uploading again is accepted and replaces the stored bytes.
    it->second.uploaded = true;
    it->second.bytes = request.body;
    return CannedResponse{.status = 204};
  }
  static const std::regex kFinalize("^/v1/inspirations/([^/]+)/media/([^/]+)/finalize$");
  if (method == "POST" && std::regex_match(path, m, kFinalize)) {
    auto it = media_.find(m[2]);
    // The note in the path must be the one named at prepare. Finalizing twice appends two entries.
    if (it == media_.end() || !it->second.uploaded || it->second.note != m[1].str()) {
      return error_answer(400, "not_uploaded");
    }
    finalized_.push_back(Json{
        {"id", it->second.note}, {"sha256", it->second.file_sha256}, {"bytes", it->second.bytes}});
    return json_answer(200, Json{{"mediaId", m[2]}, {"state", "active"}});
  }
  // Known paths with an unhandled method also end here as 404.
  return error_answer(404, "not_found");
}

}  // namespace kavro::testing
