// base/http_client_test.cpp
// The HTTP client against the loopback server of testing/: redirects, error
// statuses, time-outs, size caps, cut-off bodies and downloads that replace
// their target only when complete.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::HttpServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A fresh loopback server and temporary folder for each test. The server records every request and
// counts hits per path, and the tests use those records to prove whether a request went out.
class HttpClientTest : public ::testing::Test {
 protected:
  // A server that fails to start ends the test through ASSERT, so no test body runs with a null
  // server_.
  void SetUp() override {
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
  }

  // No proxy from the environment: the tests talk to loopback only.
  static HttpClientOptions local(HttpClientOptions options = {}) {
    // An empty proxy text turns proxies off. Without it, http_proxy or all_proxy in the test
    // environment could send loopback requests elsewhere.
    options.proxy = "";
    return options;
  }

  // Lists names in `dir` holding ".part", the suffix of download_to_file's temporaries. An empty
  // result shows that a download left nothing behind, whether it succeeded or failed. Only the top
  // level of `dir` is scanned.
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.find(".part") != std::string::npos) names.push_back(n);
    }
    return names;
  }

  std::unique_ptr<HttpServer> server_;
  TempDir temp_;
};

TEST_F(HttpClientTest, FetchesTheBodyAsSentWithTheDefaultHeaders) {
  server_->route("/a.txt", CannedResponse{.headers = {{"X-Kind", "plain"}}, .body = "hello"});
  HttpClient client(local());
  Result<HttpResponse> r = client.fetch({.url = server_->url("/a.txt?x=1")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.reason, "OK");
  EXPECT_EQ(r->body, "hello");
  // Header lookup ignores case: "x-kind" finds the "X-Kind" the server sent.
  EXPECT_EQ(r->head.header("x-kind"), "plain");
  EXPECT_EQ(r->head.content_length, 5u);
  ASSERT_EQ(server_->requests().size(), 1u);
  const testing::RecordedRequest sent = server_->requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/a.txt?x=1");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Accept-Encoding"), std::nullopt);
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  // The reply joins method, body and X-Token with spaces, so one string shows that all three
  // arrived; "-" marks a missing token.
  server_->route("/echo", [](const testing::RecordedRequest& r) {
    return CannedResponse{
        .status = 201, .body = r.method + " " + r.body + " " + r.header("X-Token").value_or("-")};
  });
  HttpClient client(local({.user_agent = "kavro-test"}));
  Result<HttpResponse> r = client.fetch({.method = "POST",
                                         .url = server_->url("/echo"),
                                         .headers = {{"X-Token", "t1"}},
                                         .body = "{}"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "POST {} t1");
  EXPECT_EQ(server_->requests()[0].header("User-Agent"), "kavro-test");
}

TEST_F(HttpClientTest, StreamsABodyFromAFileWithItsLength) {
  // 700 KiB whose bytes vary with their position, so a piece sent twice, dropped or reordered
  // changes what the server receives.
  std::string bytes(700 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  const fs::path file = temp_.path() / "body.bin";
  // The file is longer than the announced length. Only its first bytes.size() bytes may be sent,
  // and the extra tail shows whether `length` is honoured.
  write_file(file, bytes + "tail not sent");
  server_->route("/put", CannedResponse{.status = 200, .body = "ok"});
  // No `Expect: 100-continue`, so the body follows the headers without waiting for an interim
  // answer.
  HttpClient client(local({.expect_continue = false}));
  Result<HttpResponse> r = client.fetch({.method = "PUT",
                                         .url = server_->url("/put"),
                                         .body_file = HttpBodyFile{file, bytes.size()}});
  ASSERT_TRUE(r.ok()) << r.error();
  const testing::RecordedRequest sent = server_->requests().at(0);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.body, bytes);
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(bytes.size()));
  // A file body is announced by Content-Length and is never chunked.
  EXPECT_EQ(sent.header("Transfer-Encoding"), std::nullopt);

  // A body file that cannot be opened fails before any request. The server's count stays at 1,
  // from the first upload, and the error is the OS's text.
  Result<HttpResponse> missing =
      client.fetch({.method = "PUT",
                    .url = server_->url("/put"),
                    .body_file = HttpBodyFile{temp_.path() / "none", 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpClientTest, AUrlWithALineBreakIsNeverSent) {
  HttpClient client(local());
  // CR LF, a bare LF and an embedded NUL. Each must be refused before a connection is made, so the
  // server records nothing.
  for (const std::string& url : {server_->url("/a\r\nX-Evil: 1"), server_->url("/a\nb"),
                                 server_->url("/a") + std::string(1, '\0') + "b"}) {
    Result<HttpResponse> r = client.fetch({.url = url});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid URL: it holds a line break or NUL");
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, FollowsRedirectsToTheFinalResponse) {
  // A relative redirect (301) followed by an absolute one (307). head.url reports the last
  // address, and each hop reaches the server once: 3 hits in all.
  server_->redirect("/one", "/two", 301);
  server_->redirect("/two", server_->url("/three"), 307);
  server_->route("/three", CannedResponse{.body = "arrived"});
  Result<HttpResponse> r = HttpClient(local()).fetch({.url = server_->url("/one")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->head.url, server_->url("/three"));
  EXPECT_EQ(server_->hits("/one") + server_->hits("/two") + server_->hits("/three"), 3u);
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponse) {
  // /missing has no route, so the server answers 404. fetch still succeeds because an error status
  // is a response; is_error covers 400..599.
  Result<HttpResponse> r = HttpClient(local()).fetch({.url = server_->url("/missing")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->head.is_error());
  EXPECT_EQ(http_status_text(r->head), "HTTP status 404 Not Found for " + server_->url("/missing"));
}

// A HEAD answer has no body: the size it names is not held to the cap on
// bodies.
TEST_F(HttpClientTest, AHeadAnswerNamesASizeOverTheCapWithoutFailing) {
  // HEAD names a length of 64 against a cap of 10, but no body follows, so the cap is never
  // applied.
  server_->route("/large",
                 CannedResponse{.headers = {{"ETag", "\"v1\""}}, .body = std::string(64, 'x')});
  Result<HttpResponse> r = HttpClient(local({.max_body_bytes = 10}))
                               .fetch({.method = "HEAD", .url = server_->url("/large")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.content_length, 64u);
  EXPECT_EQ(r->head.header("ETag"), "\"v1\"");
  EXPECT_TRUE(r->body.empty());
}

// Transfers that fail, and where.
struct FailureCase {
  const char* name;
  CannedResponse response;
  HttpClientOptions options;
  // Where the transfer must stop. The check below also expects a head exactly for the kBody cases.
  HttpStage stage;
  StatusCode code;
  const char* error;  // exact text, or a prefix when it ends in "..."
};

TEST_F(HttpClientTest, FailuresNameTheirStageAndCause) {
  const std::string big(64, 'x');
  // Each case pairs one server misbehaviour with the client limit that catches it. A cut-off body
  // declares 100 bytes and sends 10, so 100 - 10 = 90 remain. A declared 64 against a cap of 63
  // fails on the header alone. A close-delimited 64 against a cap of 10 fails once the running
  // count passes 10.
  const FailureCase cases[] = {
      {"stall before the head",
       CannedResponse{.stall_before_head = true},
       {.idle_timeout = 300ms},
       HttpStage::kRequest,
       StatusCode::kDeadlineExceeded,
       "no data received for 300 ms"},
      {"stall inside the body",
       CannedResponse{.body = big, .stall_after_bytes = 10},
       {.idle_timeout = 300ms},
       HttpStage::kBody,
       StatusCode::kDeadlineExceeded,
       "no data received for 300 ms"},
      {"declared length over the cap",
       CannedResponse{.body = big},
       {.max_body_bytes = 63},
       HttpStage::kBody,
       StatusCode::kFailedPrecondition,
       "the response body is larger than the limit of 63 bytes"},
      {"undeclared length over the cap",
       CannedResponse{.body = big, .close_delimited = true},
       {.max_body_bytes = 10},
       HttpStage::kBody,
       StatusCode::kFailedPrecondition,
       "the response body is larger than the limit of 10 bytes"},
      {"cut-off body",
       CannedResponse{.body = "0123456789", .declared_length = 100},
       {},
       HttpStage::kBody,
       StatusCode::kUnavailable,
       "transfer closed with 90 bytes remaining to read"},
      {"total time-out",
       CannedResponse{.head_delay = 5s},
       {.total_timeout = 300ms},
       HttpStage::kRequest,
       StatusCode::kDeadlineExceeded,
       "Operation timed out after..."},
      {"connection dropped once the request was read",
       CannedResponse{.drop_connection = true},
       {},
       HttpStage::kRequest,
       StatusCode::kUnavailable,
       "Recv failure: Connection reset by peer"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case routes /case again before its own transfer.
    server_->route("/case", c.response);
    // An empty sink takes and drops the body, so only the outcome is checked.
    HttpOutcome outcome = HttpClient(local(c.options)).transfer({.url = server_->url("/case")}, {});
    EXPECT_EQ(outcome.stage, c.stage);
    EXPECT_EQ(outcome.error.code(), c.code);
    const std::string expected = c.error;
    // A trailing "..." means a prefix match, for messages whose tail varies between runs.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(outcome.error.message().starts_with(expected.substr(0, expected.size() - 3)))
          << outcome.error.message();
    } else {
      EXPECT_EQ(outcome.error.message(), expected);
    }
    // A head exists only when the failure came after the final response's head arrived: every
    // kBody case, and none of the kRequest ones.
    EXPECT_EQ(outcome.head.has_value(), c.stage == HttpStage::kBody);
    // Each failed once its request had gone out: the server may have acted on it.
    EXPECT_TRUE(outcome.sent);
  }
}

TEST_F(HttpClientTest, RedirectLoopsEndAtTheLimit) {
  // /loop redirects to itself. With max_redirects 3 the client sends the first request and follows
  // 3 redirects, 4 hits in all, then fails at kRequest.
  server_->redirect("/loop", "/loop");
  HttpOutcome outcome =
      HttpClient(local({.max_redirects = 3})).transfer({.url = server_->url("/loop")}, {});
  EXPECT_EQ(outcome.stage, HttpStage::kRequest);
  EXPECT_EQ(outcome.error.message(), "Maximum (3) redirects followed");
  EXPECT_EQ(server_->hits("/loop"), 4u);
}

TEST_F(HttpClientTest, RequestsThatNeverReachAServer) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    // The second server lives only inside this block. Its port is released when the block ends, so
    // a connection to it is expected to be refused.
    auto other = HttpServer::start();
    ASSERT_TRUE(other.ok());
    closed = (*other)->url("/x");
  }
  // connect_timeout bounds the test if the connection hangs instead of being refused.
  HttpClient client(local({.connect_timeout = 2s}));
  HttpOutcome refused = client.transfer({.url = closed}, {});
  EXPECT_EQ(refused.stage, HttpStage::kRequest);
  EXPECT_EQ(refused.error.code(), StatusCode::kUnavailable);
  EXPECT_TRUE(refused.error.message().starts_with("Failed to connect to 127.0.0.1 port"))
      << refused.error.message();

  // A refused connection is kConnect, and sent stays false: no request byte left, so the server
  // cannot have acted on it.
  EXPECT_EQ(refused.failure, HttpFailure::kConnect);
  EXPECT_FALSE(refused.sent);

  // libcurl refuses a non-HTTP scheme before any connection, giving kOther and kInvalidArgument,
  // with nothing sent.
  HttpOutcome scheme = client.transfer({.url = "file:///etc/passwd"}, {});
  EXPECT_EQ(scheme.failure, HttpFailure::kOther);
  EXPECT_EQ(scheme.stage, HttpStage::kRequest);
  EXPECT_EQ(scheme.error.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(scheme.error.message(), "Protocol \"file\" not supported or disabled in libcurl");
  EXPECT_FALSE(scheme.sent);
}

TEST_F(HttpClientTest, TimeOutsAreToldApart) {
  // The server never answers. The total limit and the idle limit must each report kTimeout: one
  // through fetch's out-parameter, the other through transfer's outcome.
  server_->route("/stall", CannedResponse{.stall_before_head = true});
  HttpClient total(local({.total_timeout = 200ms}));
  HttpFailure failure = HttpFailure::kNone;
  EXPECT_FALSE(total.fetch({.url = server_->url("/stall")}, failure).ok());
  EXPECT_EQ(failure, HttpFailure::kTimeout);
  HttpClient idle(local({.idle_timeout = 200ms}));
  EXPECT_EQ(idle.transfer({.url = server_->url("/stall")}, {}).failure, HttpFailure::kTimeout);
}

TEST_F(HttpClientTest, TheSinkDecidesOnTheHeadAndTheBody) {
  server_->route("/data", CannedResponse{.body = "abcdef"});
  HttpClient client(local());
  // Refusing the head gives kStatus. body_bytes stays 0 because on_head runs before any body byte.
  HttpSink refuse_head{.on_head = [](const HttpResponseHead& h) {
    return InvalidArgument("no thanks: " + std::to_string(h.status));
  }};
  HttpOutcome refused = client.transfer({.url = server_->url("/data")}, refuse_head);
  EXPECT_EQ(refused.stage, HttpStage::kStatus);
  EXPECT_EQ(refused.error.message(), "no thanks: 200");
  EXPECT_EQ(refused.body_bytes, 0u);

  // Refusing a body piece gives kWrite, and the sink's own Status becomes the error.
  HttpSink refuse_body{.on_body = [](std::string_view) { return Error("disk full"); }};
  HttpOutcome full = client.transfer({.url = server_->url("/data")}, refuse_body);
  EXPECT_EQ(full.stage, HttpStage::kWrite);
  EXPECT_EQ(full.error.message(), "disk full");
}

TEST_F(HttpClientTest, ACancelledTransferStops) {
  server_->route("/slow", CannedResponse{.stall_before_head = true});
  std::atomic<bool> cancel{false};
  // The canceller waits until the server has seen the request, so the cancel lands while the
  // transfer waits for a head, not before it starts.
  std::thread canceller([&] {
    while (server_->hits("/slow") == 0) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  HttpOutcome outcome =
      HttpClient(local()).transfer({.url = server_->url("/slow"), .cancel = &cancel}, {});
  // Joined before the checks, so the thread is finished before the test ends and `cancel` goes out
  // of scope.
  canceller.join();
  EXPECT_EQ(outcome.error.code(), StatusCode::kCancelled);
  EXPECT_EQ(outcome.error.message(), "the transfer was cancelled");
}

TEST_F(HttpClientTest, DownloadReplacesTheTargetOnlyWhenComplete) {
  // Two missing folder levels, which create_folder (on by default) makes once the head is
  // accepted.
  const fs::path target = temp_ / "deep" / "er" / "file.bin";
  // The body goes out in 100-byte pieces, so on_progress can run several times. Every call must
  // see the declared total of 1000, and the last must see 1000 received.
  server_->route("/v1", CannedResponse{.body = std::string(1000, 'a'), .piece_bytes = 100});
  std::vector<uint64_t> progress;
  DownloadOptions options;
  options.on_progress = [&](uint64_t received, std::optional<uint64_t> total) {
    progress.push_back(received);
    EXPECT_EQ(total, 1000u);
  };
  HttpOutcome first =
      HttpClient(local()).download_to_file({.url = server_->url("/v1")}, target, options);
  ASSERT_TRUE(first.ok()) << first.error.message();
  EXPECT_EQ(read_file(target), std::string(1000, 'a'));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1000u);

  // Shorter content replaces the file completely.
  server_->route("/v2", CannedResponse{.body = "short"});
  ASSERT_TRUE(HttpClient(local()).download_to_file({.url = server_->url("/v2")}, target).ok());
  EXPECT_EQ(read_file(target), "short");
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(HttpClientTest, AFailedDownloadLeavesTheTargetAsItWas) {
  const fs::path target = temp_ / "keep.txt";
  write_file(target, "old content");
  // Four failures: 404 stops at kStatus before the file is touched; /cut declares 50 bytes and
  // sends 3; /big sends 100 close-delimited bytes past a cap of 20; /stall pauses after 3 bytes
  // until the 300 ms idle limit expires. Each must leave "old content" and no ".part" file.
  server_->route("/cut", CannedResponse{.body = "new", .declared_length = 50});
  server_->route("/big", CannedResponse{.body = std::string(100, 'b'), .close_delimited = true});
  server_->route("/stall", CannedResponse{.body = "partial", .stall_after_bytes = 3});
  struct Case {
    std::string path;
    HttpStage stage;
  } cases[] = {{"/missing", HttpStage::kStatus},
               {"/cut", HttpStage::kBody},
               {"/big", HttpStage::kBody},
               {"/stall", HttpStage::kBody}};
  HttpClient client(local({.idle_timeout = 300ms, .max_body_bytes = 20}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpOutcome outcome = client.download_to_file({.url = server_->url(c.path)}, target);
    EXPECT_EQ(outcome.stage, c.stage);
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_TRUE(leftovers(temp_.path()).empty());
  }
  // The 404 message is the http_status_text form.
  EXPECT_EQ(client.download_to_file({.url = server_->url("/missing")}, target).error.message(),
            "HTTP status 404 Not Found for " + server_->url("/missing"));
}

TEST_F(HttpClientTest, DownloadTargetsThatCannotBeWritten) {
  server_->route("/f", CannedResponse{.body = "x"});
  HttpClient client(local());
  write_file(temp_ / "plain", "a file");
  // The folder cannot be created under a plain file, so the download fails at kFolder with the
  // OS's "Not a directory" text.
  HttpOutcome under_file =
      client.download_to_file({.url = server_->url("/f")}, temp_ / "plain" / "sub" / "f.txt");
  EXPECT_EQ(under_file.stage, HttpStage::kFolder);
  EXPECT_EQ(under_file.error.message(), "Not a directory (os error 20)");

  fs::create_directories(temp_ / "adir");
  // The temporary cannot be renamed over a directory, so the failure is kWrite, and the temporary
  // must still be removed.
  HttpOutcome onto_folder = client.download_to_file({.url = server_->url("/f")}, temp_ / "adir");
  EXPECT_EQ(onto_folder.stage, HttpStage::kWrite);
  EXPECT_EQ(onto_folder.error.message(), "Is a directory (os error 21)");
  EXPECT_TRUE(leftovers(temp_.path()).empty());

  // "x/.." has no file name, so this call fails at once without a request. The hit count stays 2:
  // the first two calls each reached the server before failing.
  HttpOutcome no_name = client.download_to_file({.url = server_->url("/f")}, temp_ / "x" / "..");
  EXPECT_EQ(no_name.stage, HttpStage::kWrite);
  EXPECT_EQ(server_->hits("/f"), 2u);
}

}  // namespace
}  // namespace kavro
