// notes/cloud/memory_client_test.cpp
#include "notes/cloud/memory_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "notes/cloud/loopback_options_test_support.h"
#include "notes/cloud/service_form.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"

namespace kavro::notes::cloud {
namespace {

using test::loopback_options;

using testing::CannedResponse;

// Each row routes a canned answer, then one GET per row checks whether it succeeded, its JSON
// value, its message, the outcome kind, that `network` stays false, and the reason. A refusal
// cannot be told from a retry by status alone: 403, 413 and 422 are kRefused while 408 and 429 are
// kRetry.
TEST(MemoryClient, StatusTable) {
  auto server = testing::HttpServer::start().value();
  // `value` serves twice: for a successful row it is the answer's value, and for a failed row it
  // is the outcome's value, which only kConflict fills (the current record, e.g. {"v": 1}).
  const struct {
    const char* path;
    CannedResponse response;
    bool ok;
    Json value;
    const char* message;
    OpOutcome::Kind outcome;
  } rows[] = {
      {"/200",
       {.status = 200, .body = R"({"version": 3})"},
       true,
       Json{{"version", 3}},
       "",
       OpOutcome::Kind::kOk},
      // A 2xx answer that is a web page (a portal's page) is no answer of
      // the service; any other text, or none, is success with null, and any
      // JSON is the caller's to check.
      {"/200-text", {.status = 200, .body = "OK"}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/200-text-served-as-html",
       {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "OK"},
       true,
       nullptr,
       "",
       OpOutcome::Kind::kOk},
      {"/200-angle-text",
       {.status = 200, .body = "<ok>"},
       true,
       nullptr,
       "",
       OpOutcome::Kind::kOk},
      {"/200-html-doctype",
       {.status = 200, .body = "\xEF\xBB\xBF\n<!DOCTYPE html><title>Sign in</title>"},
       false,
       nullptr,
       kNotReplyMessage,
       OpOutcome::Kind::kRetry},
      {"/200-html-tag",
       {.status = 200, .body = "  <HTML><body>Sign in to the network</body></HTML>"},
       false,
       nullptr,
       kNotReplyMessage,
       OpOutcome::Kind::kRetry},
      {"/200-served-as-html",
       {.status = 200,
        .headers = {{"Content-Type", " Text/HTML; charset=utf-8"}},
        .body = "<body>Sign in</body>"},
       false,
       nullptr,
       kNotReplyMessage,
       OpOutcome::Kind::kRetry},
      {"/200-served-as-xhtml",
       {.status = 200,
        .headers = {{"Content-Type", "application/xhtml+xml"}},
        .body = "<?xml version=\"1.0\"?><p>Sign in</p>"},
       false,
       nullptr,
       kNotReplyMessage,
       OpOutcome::Kind::kRetry},
      {"/200-empty", {.status = 200}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/201-blank", {.status = 201, .body = " \r\n"}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/201-array",
       {.status = 201, .body = "[1]"},
       true,
       Json::array({1}),
       "",
       OpOutcome::Kind::kOk},
      {"/204", {.status = 204}, true, nullptr, "", OpOutcome::Kind::kOk},
      {"/401",
       {.status = 401, .body = R"({"error": {"code": "expired"}})"},
       false,
       nullptr,
       "401 unauthorized",
       OpOutcome::Kind::kAuth},
      {"/403",
       {.status = 403, .body = R"({"error": {"code": "forbidden"}})"},
       false,
       nullptr,
       "server: HTTP 403: forbidden",
       OpOutcome::Kind::kRefused},
      // Refusals that repeating cannot change; 408 and 429 can.
      {"/413", {.status = 413}, false, nullptr, "server: HTTP 413: ?", OpOutcome::Kind::kRefused},
      {"/422", {.status = 422}, false, nullptr, "server: HTTP 422: ?", OpOutcome::Kind::kRefused},
      {"/404", {.status = 404}, false, nullptr, "server: HTTP 404: ?", OpOutcome::Kind::kGone},
      {"/408", {.status = 408}, false, nullptr, "server: HTTP 408: ?", OpOutcome::Kind::kRetry},
      {"/429", {.status = 429}, false, nullptr, "server: HTTP 429: ?", OpOutcome::Kind::kRetry},
      {"/409-snake",
       {.status = 409, .body = R"({"error": {"details": {"current_record": {"v": 1}}}})"},
       false,
       Json{{"v", 1}},
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/409-camel",
       {.status = 409, .body = R"({"error": {"details": {"currentRecord": {"v": 2}}}})"},
       false,
       Json{{"v", 2}},
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/409-none",
       {.status = 409, .body = "conflict"},
       false,
       nullptr,
       "409 version conflict",
       OpOutcome::Kind::kConflict},
      {"/500",
       {.status = 500, .body = R"({"error": {"code": 17}})"},
       false,
       nullptr,
       "server: HTTP 500: ?",
       OpOutcome::Kind::kRetry},
      {"/503", {.status = 503}, false, nullptr, "server: HTTP 503: ?", OpOutcome::Kind::kRetry},
  };
  // Every route is registered before any call, so each request meets its canned answer.
  for (const auto& row : rows) server->route(row.path, row.response);
  // The base is given three trailing slashes; the constructor strips all of them, so base() equals
  // the server URL and base + "/200" names the route.
  const MemoryClient client(server->url() + "///", loopback_options());
  EXPECT_EQ(client.base(), server->url());
  for (const auto& row : rows) {
    CallAnswer answer = client.call("GET", row.path, "tok", std::nullopt, std::nullopt);
    ASSERT_EQ(answer.ok(), row.ok) << row.path;
    // Successful rows stop after the value check, since there is no error to turn into an outcome.
    if (row.ok) {
      EXPECT_EQ(answer.value, row.value) << row.path;
      continue;
    }
    EXPECT_EQ(answer.error->message(), row.message) << row.path;
    // to_outcome() is rvalue-qualified, so the error is moved out; answer.error is not read again
    // after this.
    OpOutcome outcome = std::move(*answer.error).to_outcome();
    EXPECT_EQ(outcome.kind, row.outcome) << row.path;
    EXPECT_EQ(outcome.value, row.value) << row.path;
    // The service answered: no failure here is the network's.
    EXPECT_FALSE(outcome.network) << row.path;
    // Only kRetry, kRefused and kGone carry a reason worded as message(); kConflict and kAuth
    // leave it unset.
    if (outcome.kind != OpOutcome::Kind::kConflict && outcome.kind != OpOutcome::Kind::kAuth) {
      EXPECT_EQ(outcome.reason, row.message) << row.path;
    }
  }
}

// One POST with an operation id and a body, then one GET with neither, checks which headers each
// request carries.
TEST(MemoryClient, HeadersAndBody) {
  auto server = testing::HttpServer::start().value();
  server->route("/v1/x", CannedResponse{.status = 200, .body = "{}"});
  const MemoryClient client(server->url(), loopback_options());
  // The body is sent as compact JSON, so Json{{"a", 1}} arrives as {"a":1} with a JSON
  // Content-Type.
  ASSERT_TRUE(client.call("POST", "/v1/x", "tok-1", "op-7", Json{{"a", 1}}).ok());
  // The path is appended as given: "%2F" reaches the server still encoded, not decoded or encoded
  // again.
  ASSERT_TRUE(client.call("GET", "/v1/x?cursor=a%2Fb", "tok-1", std::nullopt, std::nullopt).ok());
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Operation-Id"), "op-7");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[1].target, "/v1/x?cursor=a%2Fb");
  EXPECT_FALSE(requests[1].header("Operation-Id"));
  EXPECT_FALSE(requests[1].header("Content-Type"));
  EXPECT_EQ(requests[1].body, "");
}

// A dropped connection gives kNetwork; a header value with a line break is refused before any byte
// is sent.
TEST(MemoryClient, TransportFailures) {
  auto server = testing::HttpServer::start().value();
  // The server closes the connection without any answer, so the client has no status to report.
  server->route("/drop", CannedResponse{.drop_connection = true});
  const MemoryClient client(server->url(), loopback_options());
  CallAnswer dropped = client.call("GET", "/drop", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error->kind, MemoryError::Kind::kNetwork);
  EXPECT_THAT(dropped.error->message(), ::testing::StartsWith("network: "));
  // A header value with a line break never reaches the wire.
  CallAnswer injected = client.call("GET", "/drop", "t", "op\r\nX-Evil: 1", std::nullopt);
  ASSERT_FALSE(injected.ok());
  EXPECT_THAT(injected.error->message(), ::testing::HasSubstr("Operation-Id"));
  // Only the dropped request reached the server: the refused one is not counted.
  EXPECT_EQ(server->requests().size(), 1u);
}

// The resident set of this process in bytes.
uint64_t resident_bytes() {
  // Reads the VmRSS line, e.g. "VmRSS:   12345 kB": stoull skips the spaces and stops at " kB",
  // giving 12345 * 1024 bytes; without such a line the answer is 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A loopback server whose one answer is a 200 without a length, its body
// streamed in 64 KiB pieces up to `total` bytes (never held whole), until
// the client goes away.
class StreamingServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  explicit StreamingServer(uint64_t total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread serves one connection: it reads at most one recv of the request and sends a head
    // with no Content-Length, so only closing the socket ends the body.
    thread_ = std::thread([this, total] {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      char request[4096];
      (void)::recv(peer, request, sizeof request, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
      ::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string piece(64 * 1024, ' ');
      // For 1 GiB this is 16384 pieces of 64 KiB; once the client closes, send fails and the loop
      // stops, so sent_ counts only pieces the kernel accepted.
      for (uint64_t sent = 0; sent < total; sent += piece.size()) {
        if (::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
        sent_ += piece.size();
      }
      ::close(peer);
    });
  }
  // Shutting the listening socket down makes a pending accept4 fail when no client ever connected,
  // so the thread returns and join does not hang.
  ~StreamingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint64_t sent() const { return sent_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the server thread writes it while the test thread reads sent().
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Checks three bounds on answers: JSON nesting depth, total size (both a declared length and one
// sent in pieces) and total time.
TEST(MemoryClient, AnswersAreBoundedInDepthSizeAndTime) {
  auto server = testing::HttpServer::start().value();
  // A record nested 100,000 levels deep: refused with a text, whatever the
  // status, and never built.
  const std::string deep =
      R"({"changes": [{"record": )" + testing::nested_json(100000, true) + "}]}";
  server->route("/deep", CannedResponse{.status = 200, .body = deep});
  server->route("/deep-error",
                CannedResponse{.status = 500, .body = testing::nested_json(100000, false)});
  // An answer that announces 1 GiB ends at its head.
  server->route("/huge",
                CannedResponse{.status = 200, .body = "{}", .declared_length = uint64_t{1} << 30});
  // One byte every 20 s: the idle limit never fires, the total one does.
  server->route("/trickle", CannedResponse{.status = 200,
                                           .body = std::string(1000, ' '),
                                           .piece_bytes = 1,
                                           .piece_delay = std::chrono::seconds(20)});
  // The loopback options keep the production caps checked here; only the total time limit is
  // lowered to 1.5 s so the trickle ends quickly.
  HttpClientOptions options = loopback_options();
  EXPECT_EQ(options.max_body_bytes, kMaxAnswerBytes);
  // kRequestTimeLimit of 120 s equals 120000 ms.
  EXPECT_EQ(options.total_timeout, std::chrono::milliseconds(kRequestTimeLimit));
  options.total_timeout = std::chrono::milliseconds(1500);
  const MemoryClient client(server->url(), options);

  // Too deep a nesting gives the same kServer text for a 200 and a 500; that kServer error then
  // maps to kRetry, since neither status is a refusing 4xx.
  for (const char* path : {"/deep", "/deep-error"}) {
    CallAnswer answer = client.call("GET", path, "t", std::nullopt, std::nullopt);
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_EQ(answer.error->message(), "server: answer JSON nested deeper than 512 levels");
    EXPECT_EQ(std::move(*answer.error).to_outcome().kind, OpOutcome::Kind::kRetry);
  }
  CallAnswer huge = client.call("GET", "/huge", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(huge.ok());
  // 4194304 is kMaxAnswerBytes, 4 << 20.
  EXPECT_EQ(huge.error->message(),
            "network: the response body is larger than the limit of 4194304 bytes");

  // 1000 bytes at one per 20 s take 20000 s, about 5.5 hours; no gap reaches the 60 s idle limit,
  // so only the 1.5 s total limit can end it.
  const auto started = std::chrono::steady_clock::now();
  CallAnswer trickle = client.call("GET", "/trickle", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(trickle.ok());
  EXPECT_EQ(trickle.error->kind, MemoryError::Kind::kNetwork);
  EXPECT_THAT(trickle.error->message(), ::testing::HasSubstr("timed out"));
  // Generous: the limit is 1.5 s, the trickle would take 5.5 hours.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// An answer of 1 GiB with no length must stop at the size cap without being held in memory.
TEST(MemoryClient, AGigabyteAnswerWithoutALengthStopsAtTheCap) {
  StreamingServer server(uint64_t{1} << 30);
  const uint64_t before = resident_bytes();
  const MemoryClient client(server.url(), loopback_options());
  CallAnswer answer = client.call("GET", "/v1/sync", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error->message(),
            "network: the response body is larger than the limit of 4194304 bytes");
  // The process may grow by less than 100 MiB while the body is read, far below the 1 GiB sent.
  EXPECT_LT(resident_bytes(), before + (uint64_t{100} << 20));
  // Fewer than all bytes were sent, so the client stopped reading and closed at the cap.
  EXPECT_LT(server.sent(), uint64_t{1} << 30);
}

// Unreserved characters stay as they are; every other byte, including each UTF-8 byte of "é",
// becomes %XX.
TEST(ServiceForm, PercentEncodingPath) {
  EXPECT_EQ(percent_encoding_path("a/b:c d"), "a%2Fb%3Ac%20d");
  EXPECT_EQ(percent_encoding_path("é"), "%C3%A9");
  EXPECT_EQ(percent_encoding_path("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encoding_path(""), "");
}

// The type depends on both the attachment kind and the file's extension, matched regardless of
// case; an extension the kind does not list, or none, gives application/octet-stream.
TEST(ServiceForm, ContentTypes) {
  const struct {
    const char* kind;
    const char* file;
    const char* type;
  } rows[] = {{"audio", "a.M4A", "audio/mp4"},
              {"audio", "a.ogg", "audio/wav"},
              {"audio", "a.mp3", "audio/mpeg"},
              {"image", "p.JPEG", "image/jpeg"},
              {"image", "noext", "application/octet-stream"},
              {"image", "x.webp", "image/webp"},
              {"image", "x.wav", "application/octet-stream"}};
  for (const auto& row : rows)
    EXPECT_EQ(content_type_for(row.kind, row.file), row.type) << row.file;
}

// server_payload drops the audio attachment and fills each default. normalize_inspiration maps
// snake_case keys to camelCase and keeps the camelCase value when both are present ("camel" beats
// "done"). It drops unknown keys and images, and adds version 0.
TEST(ServiceForm, PayloadNormalisedRecordAndAttachments) {
  EXPECT_EQ(server_payload(Json{{"id", "inspiration:x"}, {"audio", {{"file", "audio.wav"}}}}),
            (Json{{"id", "inspiration:x"},
                  {"text", ""},
                  {"tags", Json::array()},
                  {"transcript", ""},
                  {"transcriptStatus", "none"},
                  {"sensitivity", "normal"},
                  {"aiContextEnabled", true},
                  {"createdAt", nullptr}}));
  const Json normalised = normalize_inspiration(Json{{"id", "i"},
                                                     {"transcript_status", "done"},
                                                     {"transcriptStatus", "camel"},
                                                     {"ai_context_enabled", false},
                                                     {"created_at", "c"},
                                                     {"updated_at", "u"},
                                                     {"images", Json::array()},
                                                     {"extra", 1}});
  EXPECT_EQ(normalised, (Json{{"id", "i"},
                              {"text", ""},
                              {"tags", Json::array()},
                              {"transcript", ""},
                              {"transcriptStatus", "camel"},
                              {"sensitivity", "normal"},
                              {"aiContextEnabled", false},
                              {"createdAt", "c"},
                              {"updatedAt", "u"},
                              {"version", 0}}));
  // A non-object input still comes back with version 0.
  EXPECT_EQ(normalize_inspiration(Json(3))["version"], 0);
  // An image entry without a "file" is skipped, so only img-2.png is listed.
  const Json note{{"images", {Json::object(), {{"file", "img-2.png"}}}}};
  EXPECT_EQ(attachment_files(note),
            (std::vector<std::pair<std::string, std::string>>{{"image", "img-2.png"}}));
  // The "inspiration:" prefix is stripped; an id without it is kept whole. An id is refused when
  // what is left is empty, ".", "..", or holds a slash.
  EXPECT_EQ(checked_note_folder("inspiration:abc"), "abc");
  EXPECT_EQ(checked_note_folder("plain"), "plain");
  for (const char* bad : {"inspiration:", "inspiration:..", "inspiration:a/b", "", "."}) {
    EXPECT_FALSE(checked_note_folder(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavro::notes::cloud
